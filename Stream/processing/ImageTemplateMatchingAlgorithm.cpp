/*
 * Compares the latest 8-bit frame of an image stream with image templates and reports the
 * similarity through signals. onStreamData() stores the frame and starts compute(), which scores
 * the selected template or, in matching mode, goes through the list and selects the best. Edits
 * act on the selected template, and those that change a region's bounds, remove a region or change
 * the selection by hand compute again. m_mutex guards the image, the list and the selection; it is
 * not recursive, so it must be released before compute() is called, and methods ending in Locked
 * expect it to be held.
 */
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Host/file/VeltranoFile.h"
#include "Host/file/VeltranoFileIoAlgorithm.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/templatematch/ImageTemplate.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/gui/ImageStreamCache.h"

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        constexpr const char* kCategory = "ImageTemplateMatchingAlgorithm";
        constexpr const char* kTemplatesFileKey = "templatesFile";
        constexpr ImageTemplate::Metric kMetric = ImageTemplate::NORMALIZED_CROSS_CORRELATION;
        constexpr double kFullResolution = 1.0;

        // prefix + " " + the smallest i in [1, last] that `taken` refuses, else the bare prefix.
        template <typename Taken> std::string firstFreeName(const std::string& prefix, size_t last, Taken taken)
        {
            // Callers pass one more than the number of existing names, so one candidate must be
            // free: three templates cannot occupy all of "template 1" to "template 4". With
            // "template 1" and "template 3" present, the result is "template 2".
            for (size_t i = 1; i <= last; ++i)
            {
                std::string name = prefix + " " + std::to_string(i);
                if (!taken(name))
                    return name;
            }
            return prefix;
        }
    }

    bool ImageTemplateMatchingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<ImageStream*>(data.getFirst(Data::KIND_IMAGE));
        if (!stream)
            return false;
        if (out)
            *out = new ImageTemplateMatchingAlgorithm(stream);
        return true;
    }

    ImageTemplateMatchingAlgorithm::ImageTemplateMatchingAlgorithm(ImageStream* stream) : m_stream(stream)
    {
        if (!stream)
            return;
        stream->signalStreamData.connect(this, &ImageTemplateMatchingAlgorithm::onStreamData);
        stream->signalDeleted.connect(this, [this](const Data*) { m_stream = nullptr; });
        // Starts with the cached image, so a template can be added before the next frame comes.
        // The stream is already connected at this point and may deliver on its own thread, hence
        // the lock for the assignment.
        std::shared_ptr<SharedImage> current = ImageStreamCache::ref().image(stream)->getShared(-1);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_image = std::move(current);
    }

    ImageTemplateMatchingAlgorithm::~ImageTemplateMatchingAlgorithm()
    {
        // Before any member goes: a frame being handled on the stream's thread finishes first.
        disconnectAll();
    }

    void ImageTemplateMatchingAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        Algorithm::configure(record);
        std::string path;
        if (!record->param(kTemplatesFileKey, path))
            return;
        // The path is kept even when the file does not exist yet; a later configuration() then
        // creates it from the current templates.
        m_templatesFile = path;
        // Reset before load(), which sets the mark again if this file exists but cannot be read.
        m_templatesFileUnreadable = false;
        load(m_templatesFile);
    }

    void ImageTemplateMatchingAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        Algorithm::configuration(record);
        record->setParam(kTemplatesFileKey, m_templatesFile.string());
        // Writing the record also writes the templates file. A file that could not be read is left
        // alone, since saving the current list would replace its contents.
        if (!m_templatesFileUnreadable && !m_templatesFile.empty())
            save(m_templatesFile);
    }

    void ImageTemplateMatchingAlgorithm::onStreamData(const std::shared_ptr<const StreamData>& data)
    {
        const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
        if (!frame || frame->size() == 0)
        {
            VELTRANO_LOG(4, kCategory, "Input stream empty");
            return;
        }
        std::shared_ptr<const SharedImage> image = frame->images().front();
        // A frame of another pixel type is skipped without a log line, and the previous image
        // stays in use.
        if (!image || image->descriptor().pixelType != PixelType::UByte)
            return;
        {
            // The inner scope ends the lock before compute() takes the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_image = std::move(image);
        }
        compute();
    }

    void ImageTemplateMatchingAlgorithm::compute()
    {
        if (!m_stream.load())
        {
            VELTRANO_LOG(4, kCategory, "Input stream is not available");
            setStatus(MissingInput);
            return;
        }
        // Held until the end, so the list and the selection cannot change during a match. The
        // signals below are emitted under it too: a slot that runs inside the emit must not call a
        // method that locks m_mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<MemImage> mem = m_image ? m_image->sharedMem() : nullptr;
        if (!mem)
        {
            VELTRANO_LOG(4, kCategory, "Stream image is not available");
            setStatus(MissingInput);
            return;
        }
        double similarity = 0.0;
        // Read once, so that the whole run keeps to one mode even if setMatching() changes the
        // flag meanwhile.
        const bool matching = m_matching.load();
        if (matching)
        {
            if (m_templates.empty())
            {
                setStatus(NothingToMatch);
                return;
            }
            const auto [index, best] = bestMatchLocked(*mem);
            // No template scored above 0; the selection and the last similarity stay as they were.
            if (index < 0)
            {
                setStatus(NothingToMatch);
                return;
            }
            ImageTemplate* winner = m_templates[static_cast<size_t>(index)].get();
            // Listeners hear of a change of winner, not of each frame. The index is the template's
            // current position in the list.
            if (winner != m_selectedTemplate)
            {
                m_selectedTemplate = winner;
                signalSelectedTemplateChanged.emitSignal(static_cast<unsigned long>(index));
            }
            similarity = best;
        }
        if (!m_selectedTemplate)
        {
            setStatus(NothingToMatch);
            return;
        }
        // In matching mode the search has already scored the selected template, so a second match
        // is spared.
        if (!matching)
            similarity = m_selectedTemplate->match(*mem);
        // An exact comparison: an unchanged score emits nothing. The stored value outlives runs
        // that end early, so the same score after such a run is not announced again.
        if (similarity != m_similarity)
        {
            m_similarity = similarity;
            signalSimilarityChanged.emitSignal(similarity);
        }
        setStatus(Success);
    }

    // Searches on behalf of a caller without touching the selection, the similarity or the status.
    std::pair<int, double> ImageTemplateMatchingAlgorithm::computeBestMatch(const MemImage& image) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bestMatchLocked(image);
    }

    std::pair<int, double> ImageTemplateMatchingAlgorithm::bestMatchLocked(const MemImage& image) const
    {
        // Only a similarity above 0 wins, and of equal ones the earlier template.
        int index = -1;
        // Scores of 0.4, 0.9 and 0.9 give {1, 0.9}; scores of -0.2 and 0 give {-1, 0.0}.
        double best = 0.0;
        for (size_t i = 0; i < m_templates.size(); ++i)
        {
            const double similarity = m_templates[i]->match(image);
            if (similarity > best)
            {
                best = similarity;
                index = static_cast<int>(i);
            }
        }
        return {index, best};
    }

    bool ImageTemplateMatchingAlgorithm::containsLocked(const ImageTemplate* imageTemplate) const
    {
        // Compares addresses without dereferencing the argument, so a pointer to a template
        // already deleted can be passed in.
        return imageTemplate && std::any_of(m_templates.begin(), m_templates.end(),
                                            [imageTemplate](const auto& t) { return t.get() == imageTemplate; });
    }

    ImageTemplate* ImageTemplateMatchingAlgorithm::selectedImageTemplate() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_selectedTemplate;
    }

    ImageTemplate* ImageTemplateMatchingAlgorithm::addImageTemplate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<MemImage> mem = m_image ? m_image->sharedMem() : nullptr;
        if (!mem)
            return nullptr;
        // The template owns this clone, apart from the image shared with the stream.
        std::unique_ptr<MemImage> copy = mem->clone();
        if (!copy)
            return nullptr;
        auto created = std::make_unique<ImageTemplate>(std::move(copy), kMetric, kFullResolution);
        created->name = firstFreeName("template", m_templates.size() + 1, [this](const std::string& name) {
            return std::any_of(m_templates.begin(), m_templates.end(),
                               [&name](const auto& t) { return t->name == name; });
        });
        m_templates.push_back(std::move(created));
        m_selectedTemplate = m_templates.back().get();
        // The list keeps ownership. The pointer holds until the template is deleted, the list is
        // cleared or load() replaces it; growth of the vector does not move the template itself.
        return m_selectedTemplate;
    }

    bool ImageTemplateMatchingAlgorithm::imageTemplateNameAvailable(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::none_of(m_templates.begin(), m_templates.end(), [&name](const auto& t) { return t->name == name; });
    }

    void ImageTemplateMatchingAlgorithm::deleteSelectedImageTemplate()
    {
        // Declared before the lock, so it is destroyed after the mutex is released and a waiting
        // frame is not held up by freeing the image.
        std::unique_ptr<ImageTemplate> doomed;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = std::find_if(m_templates.begin(), m_templates.end(),
                                  [this](const auto& t) { return t.get() == m_selectedTemplate; });
        if (!m_selectedTemplate || found == m_templates.end())
            return;
        const size_t index = static_cast<size_t>(found - m_templates.begin());
        doomed = std::move(*found);
        m_templates.erase(found);
        // The neighbour before the deleted template takes over: deleting index 2 selects index 1,
        // and deleting index 0 selects the new first one.
        if (m_templates.empty())
            m_selectedTemplate = nullptr;
        else
            m_selectedTemplate = m_templates[index == 0 ? 0 : index - 1].get();
    }

    void ImageTemplateMatchingAlgorithm::clearImageTemplates()
    {
        // Outlives the lock for the same reason as in deleteSelectedImageTemplate().
        std::vector<std::unique_ptr<ImageTemplate>> doomed;
        std::lock_guard<std::mutex> lock(m_mutex);
        doomed.swap(m_templates);
        m_selectedTemplate = nullptr;
    }

    void ImageTemplateMatchingAlgorithm::selectImageTemplate(ImageTemplate* imageTemplate)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // In matching mode compute() decides the selection, so a choice by hand is refused, as
            // is null or a template that is not in the list.
            if (m_matching.load() || !containsLocked(imageTemplate))
                return;
            m_selectedTemplate = imageTemplate;
        }
        compute();
    }

    bool ImageTemplateMatchingAlgorithm::renameSelectedImageTemplate(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The selected template takes part in the comparison, so renaming it to its present name
        // also returns false.
        if (!m_selectedTemplate ||
            std::any_of(m_templates.begin(), m_templates.end(), [&name](const auto& t) { return t->name == name; }))
            return false;
        m_selectedTemplate->name = name;
        return true;
    }

    std::string ImageTemplateMatchingAlgorithm::addRegion()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty string tells the caller that no template is selected.
        if (!m_selectedTemplate)
            return {};
        auto& regions = m_selectedTemplate->regions;
        ImageTemplate::Region region;
        region.name = firstFreeName("region", regions.size() + 1, [&regions](const std::string& name) {
            return std::any_of(regions.begin(), regions.end(), [&name](const auto& r) { return r.name == name; });
        });
        // The region keeps its default bounds until setRegion() is called for it.
        regions.push_back(region);
        return region.name;
    }

    void ImageTemplateMatchingAlgorithm::setRegion(unsigned index, const Eigen::Vector3i& lower,
                                                   const Eigen::Vector3i& upper)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_selectedTemplate || index >= m_selectedTemplate->regions.size())
                return;
            ImageTemplate::Region& region = m_selectedTemplate->regions[index];
            // Regions are two-dimensional, so the z components are dropped.
            region.lower = lower.head<2>();
            region.upper = upper.head<2>();
        }
        // New bounds can change the score, so the stored image is matched again without waiting
        // for a frame.
        compute();
    }

    void ImageTemplateMatchingAlgorithm::deleteRegion(unsigned index)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_selectedTemplate || index >= m_selectedTemplate->regions.size())
                return;
            auto& regions = m_selectedTemplate->regions;
            // Later regions move down by one, so an index a caller holds beyond this one must be
            // adjusted.
            regions.erase(regions.begin() + index);
        }
        compute();
    }

    void ImageTemplateMatchingAlgorithm::renameRegion(unsigned index, const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_selectedTemplate || index >= m_selectedTemplate->regions.size())
            return;
        m_selectedTemplate->regions[index].name = name;
    }

    void ImageTemplateMatchingAlgorithm::copyRegionsFrom(ImageTemplate* imageTemplate)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_selectedTemplate || !containsLocked(imageTemplate))
            return;
        // A copy first: the source may be the selected template itself.
        const std::vector<ImageTemplate::Region> copies = imageTemplate->regions;
        auto& regions = m_selectedTemplate->regions;
        // Names are copied unchanged, so they can occur twice. A template with two regions copied
        // onto itself ends up with four.
        regions.insert(regions.end(), copies.begin(), copies.end());
    }

    std::pair<Eigen::Vector3i, Eigen::Vector3i> ImageTemplateMatchingAlgorithm::getRegionOffsets(unsigned index) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_selectedTemplate || index >= m_selectedTemplate->regions.size() || !m_selectedTemplate->image())
            return {Eigen::Vector3i::Zero(), Eigen::Vector3i::Zero()};
        const ImageTemplate::Region& region = m_selectedTemplate->regions[index];
        const ImageDescriptor& d = m_selectedTemplate->image()->descriptor();
        // The second vector is the margin left to the far borders. In a 640 x 480 image, a region
        // from (100, 50) to (300, 200) gives (100, 50, 0) and (340, 280, 0).
        return {Eigen::Vector3i(region.lower.x(), region.lower.y(), 0),
                Eigen::Vector3i(d.width - region.upper.x(), d.height - region.upper.y(), 0)};
    }

    void ImageTemplateMatchingAlgorithm::setMatching(bool matching)
    {
        // Set before compute(), which reads it, so switching on matches the stored image at once.
        // The signal follows even if the value did not change.
        m_matching = matching;
        if (matching)
            compute();
        signalMatchingChanged.emitSignal(matching);
    }

    void ImageTemplateMatchingAlgorithm::load(const Filesystem::Path& path)
    {
        // A missing file is no error here: the current templates stay and nothing is marked
        // unreadable.
        if (!path.exists())
            return;
        VeltranoFileIoAlgorithm reader;
        reader.setLocation(path.string());
        reader.compute();
        if (reader.status() != Success)
        {
            // The mark concerns the remembered file alone. Failing to read some other file must
            // not stop configuration() from saving to the remembered one.
            if (path == m_templatesFile)
                m_templatesFileUnreadable = true;
            return;
        }
        OwningDataList items = reader.takeOutput();
        std::vector<std::unique_ptr<ImageTemplate>> loaded;
        // One template is made for each extracted image set. The list is built without the lock,
        // so frames go on being matched against the old templates meanwhile.
        for (std::unique_ptr<SharedImageSet>& set : items.extractAllImages(Data::KIND_ANY, Data::MODALITY_NONE))
        {
            auto imageTemplate = std::make_unique<ImageTemplate>(kMetric, kFullResolution);
            imageTemplate->load(std::move(set));
            loaded.push_back(std::move(imageTemplate));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The old templates move into the local list and are destroyed after the lock is
            // released. The selection pointed into them and must be cleared with the swap; without
            // matching mode, compute() then reports NothingToMatch until a template is selected or
            // added.
            m_templates.swap(loaded);
            m_selectedTemplate = nullptr;
        }
        m_templatesFile = path;
        m_templatesFileUnreadable = false;
    }

    // Returns the reason for a failure, or nullopt once the file is written; save() turns either
    // into a report.
    std::optional<std::string> ImageTemplateMatchingAlgorithm::write(const Filesystem::Path& path) const
    {
        if (path.empty())
            return std::string("no file was named");
        if (!path.parentExists())
            return std::string("its folder does not exist");
        OwningDataList items;
        {
            // Covers collecting the items; the disk is accessed after the release, so it does not
            // hold up frames.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& imageTemplate : m_templates)
                items.add(imageTemplate->save());
        }
        VeltranoFile file(path.string());
        if (!file.save(items.dataListView()))
            return file.lastError().empty() ? std::string("the write failed") : file.lastError();
        return std::nullopt;
    }

    bool ImageTemplateMatchingAlgorithm::save(const Filesystem::Path& path) const
    {
        // An empty path (a cancelled chooser's) is no file.
        if (path.empty())
            return false;
        const std::optional<std::string> failure = write(path);
        reportFile(path.string(), failure ? FileOutcome::failed(*failure) : FileOutcome::written());
        return !failure;
    }

    bool ImageTemplateMatchingAlgorithm::saveTo(const Filesystem::Path& path)
    {
        if (path.empty())
            return false;
        // Checked before the path is adopted, so a wrong folder leaves the remembered file
        // unchanged.
        if (!path.parentExists())
        {
            reportFile(path.string(), FileOutcome::failed("its folder does not exist"));
            return false;
        }
        // Adopted before the write, so even after a failed one configuration() tries this file
        // again. Clearing the mark lets a file chosen here be overwritten although it could not be
        // read earlier.
        m_templatesFile = path;
        m_templatesFileUnreadable = false;
        return save(path);
    }

    Filesystem::Path ImageTemplateMatchingAlgorithm::saveToTemporary() const
    {
        // The fixed name means that a later call replaces the earlier file. The remembered
        // templates file is not touched, and an empty path reports failure.
        const Filesystem::Path path(Filesystem::tempDirectory().string() + "/image_template.vlo");
        return save(path) ? path : Filesystem::Path();
    }

    Filesystem::Path ImageTemplateMatchingAlgorithm::templatesFile() const
    {
        return m_templatesFile;
    }
}
