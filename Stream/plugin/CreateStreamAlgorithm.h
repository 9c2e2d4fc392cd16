// CreateStreamAlgorithm<S, fromData, open, start>: an algorithm created for a data list whose compute() builds
// one S from that list (through CreateStreamAlgorithmHelper::Helper<S, fromData>), configures it with the last
// record given to configure(), opens and starts it (as the flags say) and waits for each step. takeOutput()
// then hands the stream to the caller once.
// Ownership as for CreateStreamIoAlgorithm: a stream not handed out is destroyed when the algorithm lets go of
// it (a failed set-up, the next compute, its own destruction); a handed-out stream belongs to the data model.
// Not synchronised: the host drives the algorithm on one thread; compute() blocks it until the stream has
// opened and started. The data list's items must outlive the algorithm.
#pragma once

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamAlgorithm.h"
#include "Stream/plugin/CreateStreamAlgorithmHelper.h"
#include "Stream/plugin/CreateStreamSteps.h"

#include <exception>
#include <memory>
#include <utility>

namespace Veltrano
{
    template <typename S, bool fromData, bool open, bool start> class CreateStreamAlgorithm : public StreamAlgorithm
    {
        using Helper = CreateStreamAlgorithmHelper::Helper<S, fromData>;

    public:
        explicit CreateStreamAlgorithm(DataList data) : m_data(std::move(data)) {}
        ~CreateStreamAlgorithm() override
        {
            disconnectAll();
            if (!isOutputTaken())
                delete m_stream;
        }

        // The held stream (also after it was handed out, until its deletion); null when there is none.
        Stream* stream() override { return m_stream; }
        OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
        // Destroys a held stream that was not handed out, forgets the stream and clears the output-taken mark,
        // so that the next compute() can hand out a new stream.
        void resetStream() override
        {
            std::unique_ptr<S> doomed(isOutputTaken() ? nullptr : m_stream);
            m_stream = nullptr;
            setOutputTaken(false);
        }

        // Builds, configures, opens and starts a new stream after letting go of the previous one. Status 0 on
        // success; 1 for a failed open or start (the stream stays held) and for a standard exception from the
        // construction on (logged; nothing is held). Other exceptions reach the caller.
        void compute() override
        {
            resetStream();
            try
            {
                m_stream = Helper::createStream(m_data).release();
                if (!m_stream)
                {
                    setStatus(1);
                    return;
                }
                if (m_properties)
                    m_stream->configure(m_properties.get());
                setStatus(CreateStreamSteps::openAndStart(*m_stream, m_open, m_start));
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "", "Could not instantiate a new Stream: " << e.what());
                std::unique_ptr<S> doomed(m_stream);
                m_stream = nullptr;
                setStatus(1);
            }
        }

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

        // What the stream takes (one is made of the data list to be asked when none is held) and the open and
        // start flags.
        void declaration(Properties* schema) const override
        {
            if (!schema)
                return;
            if (m_stream)
                return CreateStreamSteps::declaration(*schema, *m_stream);
            if (const std::unique_ptr<S> probe = Helper::createStream(m_data))
                CreateStreamSteps::declaration(*schema, *probe);
        }

        // S's answer for the list; with a slot and a compatible list, stores a new algorithm over a copy of it.
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            const bool compatible = Helper::isStreamCompatible(data);
            if (compatible && out)
                *out = new CreateStreamAlgorithm(data);
            return compatible;
        }

    private:
        S* m_stream = nullptr;
        DataList m_data;
        std::unique_ptr<Properties> m_properties;
        bool m_open = open;
        bool m_start = start;
    };
} // namespace Veltrano
