// TransformationMatrixWidget: the grid of element editors.
#include "Host/gui/widget/TransformationMatrixWidget.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QSignalBlocker>

#include <limits>

namespace Veltrano
{
    // The matrix is kept in m_matrix at full precision, while the boxes only show it rounded. The
    // boxes are children of this widget, so Qt deletes them with it and m_elements merely points
    // to them.
    TransformationMatrixWidget::TransformationMatrixWidget(const Eigen::Matrix4d& matrix, int convention,
                                                           const QString& title, const QString& description,
                                                           int typeFlags, int optionFlags, QWidget* parent)
        : QWidget(parent), m_matrix(matrix), m_convention(convention), m_title(title),
          m_description(description), m_typeFlags(typeFlags), m_optionFlags(optionFlags)
    {
        auto* layout = new QGridLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        for (int row = 0; row < 4; ++row)
        {
            for (int column = 0; column < 4; ++column)
            {
                auto* box = new QDoubleSpinBox(this);
                box->setObjectName(QString("m%1%2").arg(row).arg(column));
                // Must precede setValue: the default range of 0 to 99.99 would turn an element of
                // -1 into 0.
                box->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
                box->setDecimals(4);
                box->setValue(matrix(row, column));
                // Connected after the initial value is set, so construction emits no
                // matrixChanged.
                connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                        [this, row, column](double value) { onElementEdited(row, column, value); });
                layout->addWidget(box, row, column);
                // Row-major slot: row 2, column 3 lands in 2 * 4 + 3 = 11. setMatrix relies on the
                // same formula.
                m_elements[static_cast<size_t>(row * 4 + column)] = box;
            }
        }
    }

    TransformationMatrixWidget::~TransformationMatrixWidget() = default;

    void TransformationMatrixWidget::setMatrix(const Eigen::Matrix4d& matrix)
    {
        m_matrix = matrix;
        for (int row = 0; row < 4; ++row)
        {
            for (int column = 0; column < 4; ++column)
            {
                QDoubleSpinBox* box = m_elements[static_cast<size_t>(row * 4 + column)];
                // Without the blocker, each changed box would call onElementEdited, which would
                // overwrite the exact element with its four-decimal rounding and emit in the
                // middle of the refresh.
                const QSignalBlocker blocker(box);
                box->setValue(matrix(row, column));
            }
        }
    }

    void TransformationMatrixWidget::onElementEdited(int row, int column, double value)
    {
        // Only the edited element takes its box's rounded value; an untouched 0.123456 stays exact
        // though its box shows 0.1235. Storing before emitting lets a slot that calls matrix() see
        // the edit.
        m_matrix(row, column) = value;
        emit matrixChanged(m_matrix);
    }
}
