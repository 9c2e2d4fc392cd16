/*
 * Copies each new frame of a movie into a tool button's icon. The constructor connects the frame
 * signal, draws frame 0 and fixes the button's width; show() and hide() then switch movie and
 * button together. Later uses test the QPointer first, as the button may be destroyed earlier.
 */
#include "Stream/gui/GifIcon.h"

#include "Host/gui/QtHelpers.h"

#include <QIcon>
#include <QMovie>
#include <QSizePolicy>
#include <QToolButton>

#include <stdexcept>

namespace Veltrano
{
    GifIcon::GifIcon(QToolButton* button, const QString& fileName, QObject* parent) : QObject(parent), m_button(button)
    {
        if (!button)
            throw std::invalid_argument("button must not be nullptr");
        m_movie = new QMovie(fileName, QByteArray(), this);
        connect(m_movie, &QMovie::frameChanged, this, &GifIcon::updateFrame);
        // A file with a finite loop count would stop the spinner after its last loop.
        if (m_movie->loopCount() != -1)
            connect(m_movie, &QMovie::finished, m_movie, &QMovie::start);
        // Loads frame 0 without starting the movie; the width below is taken from its pixmap.
        m_movie->jumpToFrame(0);
        const QPixmap first = m_movie->currentPixmap();
        button->setIcon(QIcon(first));
        // A 16 pixel frame at scaling 1.5 gives 16 * 1.5 + 1 = 25.
        button->setFixedWidth(static_cast<int>(first.width() * QtHelpers::customUiScaling() + 1));
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
    }

    GifIcon::~GifIcon()
    {
        m_button.clear();
    }

    void GifIcon::show()
    {
        m_movie->start();
        if (m_button)
            m_button->show();
    }

    void GifIcon::hide()
    {
        m_movie->stop();
        if (m_button)
            m_button->hide();
    }

    void GifIcon::updateFrame(int)
    {
        if (m_button)
            m_button->setIcon(QIcon(m_movie->currentPixmap()));
    }
} // namespace Veltrano
