/*
 * Turns arriving stream frames into containers and hands them out at the end. A start goes through
 * init, which empties the state and prepares the first export file; processStreamData then creates
 * containers on demand, appends one image per container and feeds the exporters; finalize queues
 * the completion of the files; takeOutput moves the containers out. The per-container vectors run
 * in parallel, indexed like the images of a frame, so they are grown together in
 * createOutputObjects and cleared together. Methods ending in Locked expect the caller to hold
 * m_mutex. Exporters are released away from that mutex, because their last release joins a thread.
 */
#include "Stream/recording/ImageStreamRecorder.h"

#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/recording/BackgroundImageExporter.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/data/OwningDataList.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/SyncObject.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace Veltrano
{
    namespace
    {
        constexpr const char* category = "Stream.ImageStreamRecorder";
        constexpr int reservedImages = 100;

        // Builds a separate copy of the layouts, so that announce can pass it to slots while the
        // mutex is released and m_descriptors may change.
        std::vector<ImageDescriptor> descriptorsOf(const ImageStreamData::Images& images)
        {
            std::vector<ImageDescriptor> result;
            result.reserve(images.size());
            for (const auto& image : images)
                result.push_back(image->descriptor());
            return result;
        }
    }

    ImageStreamRecorder::ImageStreamRecorder(ImageStream& stream)
        : StreamRecorder(stream), m_imageStream(stream), m_taskManager("TaskManager")
    {
    }

    ImageStreamRecorder::~ImageStreamRecorder()
    {
        // Both connections go before the wait, so that no frame coming through them can queue
        // another task behind it.
        disconnectStream();
        disconnectAll();
        m_taskManager.waitAll();
    }

    Stream* ImageStreamRecorder::stream() const
    {
        return StreamRecorder::stream();
    }

    // Drops the whole recording, earlier parts included, and restarts the part numbering.
    // m_finishedFiles is left alone on purpose: takeOutput ends here too, and the files of that
    // recording can still be fetched with takeLiveFiles afterwards.
    void ImageStreamRecorder::resetLocked()
    {
        m_containers.clear();
        m_earlierParts.clear();
        m_part = 0;
        m_syncObject.reset();
        releaseContainersLocked();
    }

    void ImageStreamRecorder::releaseContainersLocked()
    {
        m_descriptors.clear();
        // An exporter's last release joins its worker, which first tears down its GL context: milliseconds, and
        // far more on a busy machine. Here that would run on the thread taking the output, in the middle of a
        // limit restart while the other streams' samples wait for it, so the pool lets them go. One release at
        // a time: recordings restarting faster than exporters end must not pile up threads and contexts.
        if (!m_exporters.empty())
        {
            // This wait happens with m_mutex held by the caller, so a reset or a new part blocks
            // here until the previous release has ended.
            if (m_exporterRelease)
                m_taskManager.waitFor(*m_exporterRelease);
            m_exporterRelease =
                m_taskManager.addTask([exporters = std::move(m_exporters)]() mutable { exporters.clear(); });
        }
        // The move above leaves the vector in an unspecified state; clearing it makes the size
        // zero again, which the pairing with m_containers relies on.
        m_exporters.clear();
        m_liveRecordingPaths.clear();
        m_windowed.clear();
        m_reportedUnexported.clear();
        m_reportedBacklog.clear();
        m_reportedStoppedExport.clear();
        m_reportedBacklogBound = false;
    }

    // Queues one finishing task per container with an open file and returns without waiting. A
    // task owns shared references to its exporter and to the images, so the containers may be
    // moved out or cleared while it still runs. Without live export m_exporters is empty and the
    // loop does nothing.
    void ImageStreamRecorder::finishExportsLocked()
    {
        for (size_t i = 0; i < m_containers.size() && i < m_exporters.size(); ++i)
        {
            // A file that could not be opened has nothing to finish, so it gets neither an entry
            // in m_finishedFiles nor a path in its container.
            if (!m_exporters[i]->isInitialized())
                continue;
            SharedImageSet& c = *m_containers[i];
            // The recording's frames, for the frames a failed write left out of the file.
            std::vector<BackgroundImageExporter::Frame> frames;
            frames.reserve(static_cast<size_t>(c.size()));
            for (int k = 0; k < c.size(); ++k)
                frames.push_back({c.getShared(k), c.timestamps()[static_cast<size_t>(k)]});
            // The promise is shared with the task and its future is stored before the task is
            // queued, so the result has a place to go however early the task runs.
            auto done = std::make_shared<std::promise<BackgroundImageExporter::Outcome>>();
            m_finishedFiles.emplace_back(m_liveRecordingPaths[i], done->get_future().share());
            m_taskManager.addTask([exporter = m_exporters[i], frames = std::move(frames), done]() mutable {
                try
                {
                    exporter->finalizeFile(std::move(frames));
                    done->set_value(exporter->outcome());
                }
                catch (...)
                {
                    // An exception from finishing is passed on through the future: it reappears
                    // for whoever calls get() on the entry from takeLiveFiles.
                    done->set_exception(std::current_exception());
                }
            });
            c.properties()->setParam("liveRecordingPath", m_liveRecordingPaths[i]);
        }
    }

    void ImageStreamRecorder::endPartLocked()
    {
        // The frames recorded so far stay the recording's, and their live files are finished as at a stop: a
        // change of the image count must not cost what was recorded before it.
        finishExportsLocked();
        for (auto& container : m_containers)
            m_earlierParts.push_back(std::move(container));
        // The moved-from entries are null pointers. Clearing them makes the container count zero,
        // so createOutputObjects builds a full new set for the new part.
        m_containers.clear();
        releaseContainersLocked();
        // The number goes into the file names of the next containers. With the path "scan", the
        // first part writes scan.bin and scan_1.bin; after this step m_part is 1 and the names
        // become scan-p2.bin and scan-p2_1.bin, so the finished files are not overwritten.
        ++m_part;
    }

    std::vector<std::string> ImageStreamRecorder::exportProblems() const
    {
        std::lock_guard<std::mutex> lock(m_problemsMutex);
        return m_exportProblems;
    }

    // Takes its own mutex and not m_mutex, so it can be called with m_mutex held, as
    // processStreamData and watchExport do.
    void ImageStreamRecorder::addExportProblem(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_problemsMutex);
        m_exportProblems.push_back(line);
    }

    // Works through three conditions, each with its own flag so that it is told once: a failed
    // exporter, the total backlog over its bound, and this exporter's queue being long. A failed
    // exporter returns early, since its backlog is no longer news.
    void ImageStreamRecorder::watchExport(size_t j, const BackgroundImageExporter& exporter)
    {
        const std::string& path = m_liveRecordingPaths[j];
        if (exporter.hasFailed())
        {
            if (!m_reportedStoppedExport[j])
            {
                m_reportedStoppedExport[j] = true;
                addExportProblem("Live export of " + path + " stopped: " + exporter.failureReason() +
                                 ". Recording goes on in memory.");
            }
            return;
        }
        // The counter is shared by all exporters of this recorder, so the bound applies to their
        // sum and one flag serves for all containers. This method just words the message; the base
        // class reads the same counter through bytesAwaitingStorage. The division by 1048576
        // rounds down, so 1.9 MB reads as 1 MB.
        const uint64_t backlog = m_exportBacklog->load();
        if (!m_reportedBacklogBound && backlog > storageBacklogBound())
        {
            m_reportedBacklogBound = true;
            addExportProblem("Live export is " + std::to_string(backlog / 1048576) + " MB behind, more than the " +
                             std::to_string(storageBacklogBound() / 1048576) +
                             " MB it may hold in memory: the recording stops; what it stored is written out.");
        }
        // Two seconds of frames at the stream's rate, and never fewer than 30: a short stall of the disk is no
        // news, a writer that cannot keep up is.
        const size_t waiting = exporter.queuedFrames();
        if (m_reportedBacklog[j] || waiting <= 30)
            return;
        // At 25 frames per second the limit is 50: 45 waiting frames pass, 51 are reported. At 10
        // per second twice the rate would be 20, but the check above already let everything up to
        // 30 pass, so the report comes at 31.
        const double rate = m_imageStream.updateRate();
        if (static_cast<double>(waiting) <= 2.0 * rate)
            return;
        m_reportedBacklog[j] = true;
        const std::string line = "Live export of " + path + " is " + std::to_string(waiting) + " frames behind";
        VELTRANO_LOG(3, category, line);
        addExportProblem(line);
    }

    void ImageStreamRecorder::resetRecordingDataContainers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        resetLocked();
    }

    // Stores the options for the next init. An empty path switches live export off, and the
    // compression choice is kept beside it until the first image shows whether its pixel type
    // allows it.
    void ImageStreamRecorder::setNextAsyncRecordingOptions(const std::string& path, bool compress)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isRecording())
        {
            VELTRANO_LOG(4, category, "Cannot change the recording file path and compression type during recording.");
            return;
        }
        // The data file links to its live image files by this path: made absolute, it holds from any working
        // directory (a path that cannot be made absolute stays as it is).
        std::error_code ec;
        const std::filesystem::path absolute =
            path.empty() ? std::filesystem::path() : std::filesystem::absolute(path, ec);
        m_nextRecordingPath = ec ? path : absolute.string();
        m_liveExport = !path.empty();
        m_compress = compress;
    }

    // Releases of old exporters run on the same pool as the finishing of files, so this also
    // returns true while such a release is pending.
    bool ImageStreamRecorder::exportTasksRunning()
    {
        return !m_taskManager.allReady();
    }

    // Prepares everything slow first and then swaps it in under one lock. Until m_finalized is
    // cleared there, late frames of the previous recording are turned away, so they cannot land in
    // the new containers.
    void ImageStreamRecorder::init()
    {
        // The stream is asked for its configuration before m_mutex is taken; createOutputObjects
        // later copies the result into the properties of new containers.
        auto metaData = std::make_unique<Properties>("StreamMetaData");
        m_imageStream.configuration(metaData.get());
        std::string path;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_liveExport)
                path = m_nextRecordingPath + ".bin";
        }
        // Outside the lock: a thread and a file take a while to make, and a frame of the last recording may
        // still wait for the lock. A path changed meanwhile only makes the first frame open its own file.
        std::shared_ptr<BackgroundImageExporter> prepared;
        if (!path.empty())
        {
            prepared = std::make_shared<BackgroundImageExporter>();
            prepared->prepareFile(path);
        }
        // Declared before the lock below and so destroyed after it: if this is the last reference
        // to an old prepared exporter, its worker is joined without m_mutex held.
        std::shared_ptr<BackgroundImageExporter> unused;
        {
            std::lock_guard<std::mutex> lock(m_problemsMutex);
            m_exportProblems.clear();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        resetLocked();
        m_firstFrame = true;
        m_finalized = false;
        m_finishedFiles.clear();
        m_metaData = std::move(metaData);
        unused = std::exchange(m_preparedExporter, std::move(prepared));
    }

    // Adds what is missing from the current container count up to the image count, so a call with
    // enough containers changes nothing. It extends all per-container vectors in the same pass to
    // keep their indices aligned.
    void ImageStreamRecorder::createOutputObjects(const std::vector<std::shared_ptr<const SharedImage>>& images,
                                                  bool reset)
    {
        // Called by processStreamData with m_mutex held.
        if (reset)
        {
            resetLocked();
            resetRecordingStatistics();
        }
        const bool topDown = m_imageStream.topDown();
        for (size_t i = m_containers.size(); i < images.size(); ++i)
        {
            auto set = std::make_unique<SharedImageSet>();
            set->properties()->setParam("topDown", topDown);
            if (m_metaData && !m_metaData->isEmpty())
                set->properties()->addSubProperties(*m_metaData);
            set->reserve(reservedImages);
            m_containers.push_back(std::move(set));
            m_descriptors.push_back(images[i]->descriptor());
            if (m_liveExport)
            {
                // Moving the prepared exporter out leaves the member null. Container 0 of a later
                // part therefore gets a fresh exporter, and finalize finds nothing to discard once
                // a frame has used it.
                m_exporters.push_back(i == 0 && m_preparedExporter ? std::move(m_preparedExporter)
                                                                  : std::make_shared<BackgroundImageExporter>());
                m_exporters.back()->setBacklogCounter(m_exportBacklog);
            }
            // A later part of the recording (after a change of the image count) gets files of its own.
            m_liveRecordingPaths.push_back(m_nextRecordingPath +
                                           (m_part > 0 ? "-p" + std::to_string(m_part + 1) : std::string()) +
                                           (i > 0 ? "_" + std::to_string(i) : std::string()) + ".bin");
            // Windowing starts at frame 1, because frame 0 keeps its pixels and lends its memory
            // to the later frames whose pixels are dropped.
            m_windowed.push_back(1);
            m_reportedUnexported.push_back(false);
            m_reportedBacklog.push_back(false);
            m_reportedStoppedExport.push_back(false);
        }
    }

    // Whatever the caller read from the members before this call may be out of date after it,
    // since a slot can reset or restart the recorder while the mutex is free. The caller has to
    // look at m_containers again and must drop the frame on false.
    bool ImageStreamRecorder::announce(std::unique_lock<std::mutex>& lock,
                                       const std::vector<ImageDescriptor>& descriptors, bool layoutChanged)
    {
        lock.unlock();
        signalImageDescriptorsChanged.emitSignal(descriptors);
        if (layoutChanged)
            signalRecordedImagesChanged.emitSignal(this);
        lock.lock();
        return isRecording() && !m_finalized;
    }

    // Stores one frame and returns the byte size of its images, or 0 if the frame was refused. The
    // order matters: containers and layouts are settled first, then the GL fences are set, then
    // the images are added and exported, and the live export signals go out last, without the
    // lock.
    uint64_t ImageStreamRecorder::processStreamData(const StreamData& frame)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_finalized)
            return 0;
        const auto* imageFrame = dynamic_cast<const ImageStreamData*>(&frame);
        if (!imageFrame)
            return 0;
        // This local list is used for the rest of the call, also after announce has released the
        // mutex and taken it again.
        const ImageStreamData::Images images = imageFrame->images();
        if (images.empty())
            return 0;
        const size_t n = images.size();

        if (n != m_containers.size())
        {
            // The first frame of a recording creates its containers without an announcement, since
            // there is no earlier layout it could differ from.
            if (!m_firstFrame && !announce(lock, descriptorsOf(images), false))
                return 0;
            // Still recording: no listener stopped or restarted it, so the recording goes on in new containers.
            if (!m_containers.empty())
                endPartLocked();
            createOutputObjects(images, false);
        }

        // Right after a change of the image count, m_descriptors was filled from these same
        // images, so the comparison finds no difference and the frame is not announced twice.
        bool changed = false;
        for (size_t i = 0; i < n; ++i)
        {
            const ImageDescriptor d = images[i]->descriptor();
            if (i >= m_descriptors.size())
                m_descriptors.push_back(d);
            else if (!d.isApprox(m_descriptors[i], ImageDescriptor::CompareSizeTypeChannels))
            {
                m_descriptors[i] = d;
                changed = true;
            }
        }
        if (changed)
        {
            if (!announce(lock, descriptorsOf(images), true))
                return 0;
            // If a slot emptied the recorder during the announcement, this creates the containers
            // again; otherwise it adds nothing.
            createOutputObjects(images, false);
        }
        m_firstFrame = false;

        // One fence for the recording and one for each exporter: each exporter waits on its own, on its thread.
        std::vector<std::optional<GL::SyncObject>> exportFences(n);
        if (imageFrame->containsGlImage())
        {
            if (GL::ContextManager::get().hasCurrent())
            {
                // Replaced with every GL frame, so a reader waits for the newest one.
                m_syncObject = std::make_unique<GL::SyncObject>();
                if (m_liveExport)
                    for (auto& fence : exportFences)
                        fence.emplace();
                // Fences that stay in this context's command queue may never signal for a waiter
                // in another context; the flush sends them to the driver.
                GL::flush();
            }
            else
            {
                VELTRANO_LOG(3, category,
                             "ImageStreamData contains GL images, but the emitting thread does not have a GL context. "
                             "Cannot create GL sync object. Recorded GL images may be incomplete.");
                // A fence left from an earlier frame would not cover this one, so none is kept.
                m_syncObject.reset();
            }
        }

        // Read once, so that a change from another thread cannot treat the images of one frame
        // differently.
        const int keep = m_maxImagesKeptInMemory.load();
        const double t = extractTimestamp(&frame);
        uint64_t bytes = 0;
        // Announced once the lock is released; their exporters hold the first frame until then. Released on every
        // way out, so that no exporter waits for an announcement that does not come.
        struct Started
        {
            std::shared_ptr<const SharedImageSet> head;
            std::shared_ptr<BackgroundImageExporter> exporter;
            std::vector<std::shared_future<void>> after;
        };
        struct Announcements
        {
            std::vector<Started> started;
            // Runs when the function returns, after the signals, so the list already holds the
            // futures that slots have added.
            ~Announcements()
            {
                for (Started& s : started)
                    s.exporter->releaseFirstFrame(std::move(s.after));
            }
        } exportsStarted;
        for (size_t j = 0; j < n; ++j)
        {
            SharedImageSet& c = *m_containers[j];
            // The size before adding is the index of the new image; the timestamp and the
            // component list below are stored under it.
            const int p = c.size();
            const auto& image = images[j];
            // With every image kept, the container shares the stream's image object. With a window
            // it gets a shallow clone, because dropping pixels later reassigns the stored object,
            // and that must not touch the image that the stream and the exporter hold.
            if (keep < 0)
                c.add(std::const_pointer_cast<SharedImage>(image));
            else
                c.add(std::shared_ptr<SharedImage>(image->clone(SharedImage::CLONE_SHALLOW)));
            c.setTimestamp(t, p);
            const uint64_t imageBytes = image->descriptor().byteSize();

            if (m_liveExport)
            {
                BackgroundImageExporter& e = *m_exporters[j];
                // The size test limits opening to the container's first image, so a file that
                // failed to open is not tried again on each frame.
                if (!e.isInitialized() && c.size() == 1)
                {
                    if (m_compress && image->descriptor().pixelType != PixelType::UByte)
                    {
                        VELTRANO_LOG(3, "ImageStreamRecorder",
                                     "Compression requires unsigned char images. Disabling compression for this "
                                     "recording.");
                        // Clears the member and not a local value, so containers opened later in
                        // the recording are uncompressed too. If image 0 has UByte pixels and
                        // image 1 does not, file 0 is compressed and file 1 is not.
                        m_compress = false;
                    }
                    e.initializeFile(&c, m_liveRecordingPaths[j], m_compress);
                    if (e.isInitialized())
                    {
                        // The hold has to be set before addImage below queues the frame, or the
                        // exporter could write it before the listeners have named the file.
                        e.holdFirstFrame();
                        // A separate set without images lets slots read the name and properties
                        // without m_mutex, even if the container itself is moved away meanwhile.
                        auto head = std::make_shared<SharedImageSet>();
                        head->setName(c.name());
                        head->setModality(c.modality());
                        head->setMatrix(c.matrix());
                        *head->properties() = *c.properties();
                        head->properties()->setParam("liveRecordingPath", m_liveRecordingPaths[j]);
                        exportsStarted.started.push_back(Started{std::move(head), m_exporters[j], {}});
                    }
                    if (!e.isInitialized() && !m_reportedStoppedExport[j])
                    {
                        m_reportedStoppedExport[j] = true;
                        addExportProblem("Live export of " + m_liveRecordingPaths[j] +
                                         " could not start: the file cannot be opened. Recording goes on in memory.");
                    }
                }
                if (e.isInitialized())
                {
                    e.addImage(image, t, std::move(exportFences[j]));
                    watchExport(j, e);
                }
                if (keep >= 0)
                {
                    // Pixels leave memory only once their frame is whole in the file: a write that fails later
                    // leaves every frame it did not write here, and the file is completed from them at the stop.
                    if (e.isInitialized())
                    {
                        // Index of the newest frame that may lose its pixels. With keep 10 and 15
                        // images it is 4: if 12 frames are written, frames 1 to 4 are dropped and
                        // frames 5 to 14 stay, besides frame 0. If just 3 are written, the loop
                        // stops after frame 2 and goes on from frame 3 later.
                        const int window = c.size() - 1 - keep;
                        const int written = static_cast<int>(
                            std::min<uint64_t>(e.writtenFrames(), static_cast<uint64_t>(c.size())));
                        // A reference into m_windowed, so the position lasts from one frame to the
                        // next and no frame is dropped twice.
                        int& next = m_windowed[j];
                        for (; next < std::min(window + 1, written); ++next)
                        {
                            std::shared_ptr<SharedImage> old = c.getShared(next);
                            old->assign(c.get(0)->sharedMem());
                            old->makeExclusive(Image::MEMORY);
                        }
                    }
                    if ((!e.isInitialized() || e.hasFailed()) && !m_reportedUnexported[j])
                    {
                        m_reportedUnexported[j] = true;
                        VELTRANO_LOG(4, category,
                                     "Live export of container " << j
                                                                 << " is not running; keeping all its images in memory.");
                    }
                }
            }

            // Collects the components for this one image: those of the whole frame, then both
            // timestamps if wanted, then clones of the image's own components.
            DataComponentList list = frame.components();
            if (recordBothTimestamps())
                list.add(std::make_unique<TimestampDataComponent>(frame.timestampDevice(), frame.timestampArrival()));
            const ElementwiseDataComponentList& perImage = imageFrame->elementwiseComponents();
            if (j < perImage.size())
                for (DataComponentBase* component : perImage[j].components())
                    list.add(component->clone());
            ElementwiseDataComponentList& L = c.elementwiseComponents();
            // While no image has had components the list stays empty. Once one has, later images
            // get an entry even if it is empty, to keep entry p belonging to image p.
            if (!list.empty() || !L.empty())
            {
                // Fills in empty entries for earlier images. If the first components come with
                // image 3, the list grows from 0 to 3 entries and the new one lands at index 3.
                if (L.size() < static_cast<size_t>(p))
                    L.resize(static_cast<size_t>(p));
                if (L.size() == static_cast<size_t>(p))
                    L.add(list);
            }
            bytes += imageBytes;
        }
        if (!exportsStarted.started.empty())
        {
            // From here on just local data is used, so slots may stop or restart the recording.
            lock.unlock();
            for (Started& started : exportsStarted.started)
                signalLiveExportStarted.emitSignal(this, std::move(started.head), &started.after);
        }
        return bytes;
    }

    // Ends the recording but leaves the containers in place for takeOutput. Files of earlier parts
    // were queued when their part ended, so only the current containers are handled here.
    void ImageStreamRecorder::finalize()
    {
        DisplayOptions2d& streamOptions = m_imageStream.components().getOrCreate<DisplayOptions2d>();
        std::shared_ptr<BackgroundImageExporter> unused;  // joined after the lock is released
        std::lock_guard<std::mutex> lock(m_mutex);
        // Still set here if no frame came to take it; its prepared file is then discarded.
        unused = std::move(m_preparedExporter);
        if (unused)
            unused->discardPreparedFile();
        for (auto& c : m_earlierParts)
            c->components().getOrCreate<DisplayOptions2d>().copyFrom(streamOptions);
        for (auto& c : m_containers)
            c->components().getOrCreate<DisplayOptions2d>().copyFrom(streamOptions);
        finishExportsLocked();
        // The export options hold for one recording. The queued tasks do not need this path,
        // because the full file names were stored per container.
        m_nextRecordingPath.clear();
        m_liveExport = false;
        m_firstFrame = true;
        m_finalized = true;
    }

    // Empties the list, so a second call returns nothing. Files of earlier parts come first, and a
    // returned future may not be ready yet.
    std::vector<ImageStreamRecorder::LiveFile> ImageStreamRecorder::takeLiveFiles()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_finishedFiles, {});
    }

    // Moves the recording out and leaves the recorder empty. While still recording it returns an
    // empty list and changes nothing.
    OwningDataList ImageStreamRecorder::takeOutput()
    {
        OwningDataList output;
        if (isRecording())
            return output;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_syncObject)
        {
            if (GL::ContextManager::get().hasCurrent())
                m_syncObject->wait();
            else
                VELTRANO_LOG(3, category,
                             "ImageStreamData contains GL images, but the emitting thread does not have a GL context. "
                             "Cannot synchronize GL contexts. Results may be incomplete");
        }
        m_firstFrame = true;
        // Earlier parts go first, which keeps the output in recording order.
        for (auto& container : m_earlierParts)
            output.add(std::unique_ptr<Data>(std::move(container)));
        for (auto& container : m_containers)
            output.add(std::unique_ptr<Data>(std::move(container)));
        // The container vectors now hold null pointers, so they must be cleared before anything
        // uses them again.
        resetLocked();
        return output;
    }

    // Returns the held lock in every case, also for a bad index. The caller should set its pointer
    // to null beforehand, because a bad index leaves it untouched, and may use the container only
    // as long as it keeps the lock.
    std::unique_lock<std::mutex> ImageStreamRecorder::currentRecordingContainer(const SharedImageSet** out,
                                                                                int index) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_syncObject)
        {
            if (GL::ContextManager::get().hasCurrent())
                m_syncObject->wait();
            else
                VELTRANO_LOG(3, category,
                             "ImageStreamData contains GL images, but the consuming thread does not have a GL context. "
                             "Cannot synchronize GL contexts. Results may be incomplete");
        }
        if (index < 0 || index >= static_cast<int>(m_containers.size()))
        {
            VELTRANO_LOG(4, category, "No image recording container available for the requested frame index: " << index);
            return lock;
        }
        // For a valid index outside a recording the result is null, even if finished containers
        // are still waiting for takeOutput.
        if (out)
            *out = isRecording() ? m_containers[static_cast<size_t>(index)].get() : nullptr;
        return lock;
    }
}
