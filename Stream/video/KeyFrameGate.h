// KeyFrameGate: which packets of a compressed video go on towards a receiver that may fall behind. Once one
// finds no room, every packet up to the next key frame that finds room is dropped, since the pictures between
// depend on the dropped one. The owner decides what room is and what each step means to it, and uses the gate
// from one thread at a time.
#pragma once

namespace Veltrano
{
    class KeyFrameGate
    {
    public:
        enum class Step
        {
            Take,          // the packet goes on
            Resume,        // a key frame ends the drop and goes on
            StartDropping, // the first packet of a drop
            KeepDropping,  // a further packet of a drop
        };

        // `isKeyFrame()` is asked only while a drop waits for a key frame that has room, so a costly test runs
        // only then.
        template <typename IsKeyFrame> Step next(bool room, IsKeyFrame&& isKeyFrame)
        {
            return decide(room, m_dropping && room && isKeyFrame());
        }
        // A new run starts without a drop.
        void reset() { m_dropping = false; }

    private:
        Step decide(bool room, bool keyFrameWithRoom);

        bool m_dropping = false;
    };
} // namespace Veltrano
