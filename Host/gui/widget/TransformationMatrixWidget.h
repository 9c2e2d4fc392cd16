// TransformationMatrixWidget: an editor of a 4x4 transformation, one spin box per element (row-major object
// names "m00" .. "m33"). matrixChanged is emitted only for edits the user makes, never for setMatrix, so a
// dialog that refreshes the widget from the data it edits does not loop. The construction arguments (matrix
// convention, the two texts, type and option flags) are kept for the host's own presentation; this editor
// only reports them. GUI thread only.
#pragma once

#include <Eigen/Core>

#include <QString>
#include <QWidget>

#include <array>

class QDoubleSpinBox;

namespace Veltrano
{
    class TransformationMatrixWidget : public QWidget
    {
        Q_OBJECT

    public:
        TransformationMatrixWidget(const Eigen::Matrix4d& matrix, int convention, const QString& title,
                                   const QString& description, int typeFlags, int optionFlags,
                                   QWidget* parent = nullptr);
        ~TransformationMatrixWidget() override;

        // Shows the matrix without emitting matrixChanged.
        void setMatrix(const Eigen::Matrix4d& matrix);
        Eigen::Matrix4d matrix() const { return m_matrix; }

        int convention() const { return m_convention; }
        QString title() const { return m_title; }
        QString description() const { return m_description; }
        int typeFlags() const { return m_typeFlags; }
        int optionFlags() const { return m_optionFlags; }

    signals:
        // The matrix after a user edit.
        void matrixChanged(const Eigen::Matrix4d& matrix);

    private:
        void onElementEdited(int row, int column, double value);

        Eigen::Matrix4d m_matrix;
        std::array<QDoubleSpinBox*, 16> m_elements{};
        int m_convention;
        QString m_title;
        QString m_description;
        int m_typeFlags;
        int m_optionFlags;
    };
}
