// The base of everything a stream group holds as a substream. A substream is created for exactly one group
// (its parent, not owned) and handed to that group's addSubstream, which owns it from then on.
#pragma once

namespace Veltrano
{
    class Stream;
    class StreamGroupBase;

    class SubstreamBase
    {
    public:
        // `parent`: the group that will receive this substream; it must outlive the substream.
        explicit SubstreamBase(StreamGroupBase* parent);
        virtual ~SubstreamBase();
        SubstreamBase(const SubstreamBase&) = delete;
        SubstreamBase& operator=(const SubstreamBase&) = delete;

        // The stream the group lists, emits frames on and removes by.
        virtual Stream* stream() = 0;

        StreamGroupBase* parent() const { return m_parent; }

    protected:
        // Called by the group once it has taken the substream, on the adding thread, before the substream is
        // listed. The substream is fully built by then, so virtual calls reach its final class.
        virtual void onAdopted();

        StreamGroupBase* const m_parent;

        friend class StreamGroupBase;
    };
}
