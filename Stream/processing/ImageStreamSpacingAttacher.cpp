/*
 * Wraps one image stream in a second stream and passes that wrapper on as the algorithm's output.
 * The wrapper exists from construction, so compute() merely checks that the input is still there.
 * m_owned holds it until takeOutput(), while m_stream goes on observing it, so configuration still
 * reaches it after the handover.
 */
#include "Stream/processing/ImageStreamSpacingAttacher.h"

#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Stream/processing/SpacingAttachedImageStream.h"

namespace Veltrano
{
    bool ImageStreamSpacingAttacher::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<ImageStream*>(data.getFirst(Data::KIND_IMAGE));
        if (!stream)
            return false;
        if (out)
            *out = new ImageStreamSpacingAttacher(stream);
        return true;
    }

    ImageStreamSpacingAttacher::ImageStreamSpacingAttacher(ImageStream* input)
        : m_input(input)
        , m_owned(std::make_unique<SpacingAttachedImageStream>(input))
    {
        m_stream = m_owned.get();
        if (m_input)
            m_input->signalDeleted.connect(this, [this](const Data*) { m_input = nullptr; });
        // Has to follow the assignment of m_stream, because configure() drops a record while that
        // pointer is null.
        configureDefaults();
    }

    ImageStreamSpacingAttacher::~ImageStreamSpacingAttacher()
    {
        disconnectAll();
    }

    void ImageStreamSpacingAttacher::compute()
    {
        if (!m_input)
        {
            VELTRANO_LOG(4, "ImageStreamSpacingAttacher", "Input stream is not available");
            setStatus(3);
            return;
        }
        setStatus(Success);
    }

    OwningDataList ImageStreamSpacingAttacher::takeOutput()
    {
        OwningDataList list;
        if (!m_owned)
            return list;
        // Connected before the move, while the stream is certain to exist. The new owner may
        // delete it at any time, and configure() and configuration() then do nothing.
        m_stream->signalDeleted.connect(this, [this](const Data*) { m_stream = nullptr; });
        list.add(std::move(m_owned));
        return list;
    }

    void ImageStreamSpacingAttacher::configure(const Properties* record)
    {
        if (record && m_stream)
            m_stream->configure(record);
    }

    void ImageStreamSpacingAttacher::configuration(Properties* record) const
    {
        if (record && m_stream)
            m_stream->configuration(record);
    }
}
