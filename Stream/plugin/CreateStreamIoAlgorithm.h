// CreateStreamIoAlgorithm<S, open, start>: an input algorithm without input data whose compute() builds one S,
// configures it with the last record given to configure(), opens it and starts it (as the flags say), waiting
// for each step. takeOutput() then hands the stream to the caller once.
// Ownership: the algorithm owns its stream until it is handed out; a stream it lets go of before that (a
// failed set-up, a second compute, its own destruction) is destroyed, which closes it and joins its worker.
// A handed-out stream belongs to the data model; the algorithm keeps a pointer until that stream's deletion
// calls resetStream().
// S is built with its default constructor. A stream class that needs arguments specialises compute() for its
// instance and calls computeInternal(arguments...).
// Not synchronised: the host drives the algorithm on one thread; compute() blocks it until the stream has
// opened and started.
#pragma once

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamIoAlgorithm.h"
#include "Stream/plugin/CreateStreamSteps.h"

#include <exception>
#include <memory>
#include <utility>

namespace Veltrano
{
    template <typename S, bool open, bool start> class CreateStreamIoAlgorithm : public StreamIoAlgorithm
    {
    public:
        CreateStreamIoAlgorithm() = default;
        ~CreateStreamIoAlgorithm() override
        {
            disconnectAll();
            if (!isOutputTaken())
                delete m_stream;
        }

        // The held stream (also after it was handed out, until its deletion); null when there is none.
        Stream* stream() override { return m_stream; }
        OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
        // Destroys a held stream that was not handed out, forgets the stream and clears the output-taken mark.
        void resetStream() override
        {
            std::unique_ptr<S> doomed(isOutputTaken() ? nullptr : m_stream);
            m_stream = nullptr;
            setOutputTaken(false);
        }

        void compute() override { computeInternal(); }

        // Keeps a copy of the record for the next compute(), passes the record on to a held stream and reads
        // the open and start flags from it. Null changes nothing.
        void configure(const Properties* record) override
        {
            if (record)
                CreateStreamSteps::configure(*record, m_properties, m_stream, m_open, m_start);
        }

        // Writes the held stream's configuration, or else a copy of the stored record, or else nothing. The
        // flags are never written as keys of their own.
        void configuration(Properties* record) const override
        {
            if (record)
                CreateStreamSteps::configuration(*record, m_stream, m_properties.get());
        }

        // What the stream takes (a default S is made to be asked when none is held) and the open and start flags.
        void declaration(Properties* schema) const override
        {
            if (!schema)
                return;
            if (m_stream)
                return CreateStreamSteps::declaration(*schema, *m_stream);
            if (const std::unique_ptr<S> probe = makeProbe())
                CreateStreamSteps::declaration(*schema, *probe);
        }

        // The same for a record that gives `record` (a stream takes some keys only beside others).
        void declarationFor(const Properties& record, Properties* schema) const override
        {
            if (!schema)
                return;
            if (m_stream)
                return CreateStreamSteps::declarationFor(record, *schema, *m_stream);
            if (const std::unique_ptr<S> probe = makeProbe())
                CreateStreamSteps::declarationFor(record, *schema, *probe);
        }

        // A stream as compute() builds it, only to be asked what it takes; a class whose compute() is
        // specialised specialises this with the same arguments.
        static std::unique_ptr<S> makeProbe() { return std::make_unique<S>(); }

        // Adopts a new stream (ownership passes to the algorithm) after resetting, then configures, opens and
        // starts it. Status 1 for null, for a failed open or start (the stream stays held), and for a standard
        // exception of the stream (logged; the stream is destroyed). Other exceptions reach the caller.
        void setStream(S* stream)
        {
            std::unique_ptr<S> adopted(stream);
            resetStream();
            if (!adopted)
            {
                m_stream = nullptr;
                setStatus(1);
                return;
            }
            m_stream = adopted.release();
            try
            {
                if (m_properties)
                    m_stream->configure(m_properties.get());
                setStatus(CreateStreamSteps::openAndStart(*m_stream, m_open, m_start));
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "CreateStreamIoAlgorithm", "Could not instantiate a new Stream: " << e.what());
                std::unique_ptr<S> doomed(m_stream);
                m_stream = nullptr;
                setStatus(1);
            }
        }

        // compute() for a stream built from the given arguments (a name, a size). The previous stream is let go
        // of first (destroyed unless handed out), so that two streams of one device never exist at once. An
        // exception of S's constructor then leaves here with nothing held and the status unchanged.
        template <typename... Args> void computeInternal(Args&&... args)
        {
            resetStream();
            setStream(new S(std::forward<Args>(args)...));
        }

        // Compatible with an empty list only; with a slot, stores a new algorithm with the template's flags.
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (!data.empty())
                return false;
            if (out)
                *out = new CreateStreamIoAlgorithm();
            return true;
        }

    private:
        S* m_stream = nullptr;
        std::unique_ptr<Properties> m_properties;
        bool m_open = open;
        bool m_start = start;
    };
} // namespace Veltrano
