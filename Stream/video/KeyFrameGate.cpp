/*
 * Steps a two-state machine, taking or dropping, one packet at a time.
 */
#include "Stream/video/KeyFrameGate.h"

namespace Veltrano
{
    KeyFrameGate::Step KeyFrameGate::decide(bool room, bool keyFrameWithRoom)
    {
        if (m_dropping)
        {
            // Room alone is not enough: a packet between key frames stays dropped.
            if (!keyFrameWithRoom)
                return Step::KeepDropping;
            m_dropping = false;
            return Step::Resume;
        }
        if (room)
            return Step::Take;
        m_dropping = true;
        return Step::StartDropping;
    }
} // namespace Veltrano
