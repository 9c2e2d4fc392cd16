// GifIcon: plays an animated GIF as the icon of a tool button (the spinner of the stream controls). The button
// keeps its width and place while hidden, and is only watched, not owned: once it is destroyed, show() and
// hide() only run or stop the movie. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QMovie;
class QToolButton;

namespace Veltrano
{
    class GifIcon : public QObject
    {
        Q_OBJECT

    public:
        // Throws std::invalid_argument for a null button. Shows the first frame; the movie starts with show().
        GifIcon(QToolButton* button, const QString& fileName, QObject* parent = nullptr);
        ~GifIcon() override;

        void show();
        void hide();

        QMovie* movie() const { return m_movie; }

    public slots:
        void updateFrame(int frame);

    private:
        QMovie* m_movie = nullptr;
        QPointer<QToolButton> m_button;
    };
} // namespace Veltrano
