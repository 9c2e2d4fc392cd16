#include "Stream/video/VideoFileStream.h"

#include "Host/core/ByteSize.h"
#include "Host/core/Log.h"
#include "Host/core/Progress.h"
#include "Host/core/String.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/video/VideoCapture.h"
#include "Stream/core/ImageStreamData.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

namespace Veltrano
{
    namespace
    {
        const char* const kName = "Video File Stream";

        // std::clamp with lo > hi is undefined, and a file whose first read failed has no frames.
        int clampFrame(int index, int numFrames)
        {
            return numFrames <= 0 ? 0 : std::clamp(index, 0, numFrames - 1);
        }

        // 1/fps seconds in whole nanoseconds (truncated); rates so low that the interval would not fit wait at
        // most about 31 years.
        std::chrono::nanoseconds frameInterval(double fps)
        {
            const double ns = 1e9 / fps;
            return std::chrono::nanoseconds(ns < 1e18 ? static_cast<int64_t>(ns) : int64_t(1000000000000000000));
        }
    } // namespace

    VideoFileStream::VideoFileStream() : ImageStream(kName)
    {
        m_fpsMeter.setNumberOfFrames(60);
        m_fpsMeter.setUpdateInterval(2.0);
        m_fpsMeter.setRounding(1);
        m_fpsMeter.connect(this);
        m_stateConnection = signalStateChanged.connect([this](StateChange change) { onStateChanged(change); });
    }

    VideoFileStream::~VideoFileStream()
    {
        // The capture thread requests the stop at the end of the data without waiting for it.
        closeAfterTransitionsEnd();
        // A close that was refused (another transition under way) can leave a capture thread behind; it must
        // not outlive the members it reads.
        m_destroying = true;
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
        }
        m_wake.notify_all();
        std::unique_ptr<std::thread> thread;
        {
            std::lock_guard<std::recursive_mutex> lock(m_captureMutex);
            thread = std::move(m_captureThread);
        }
        if (thread && thread->joinable())
            thread->join();
        signalStateChanged.disconnect(m_stateConnection.get());
        m_fpsMeter.disconnect(this);
        std::lock_guard<std::recursive_mutex> lock(m_captureMutex);
        m_capture.reset();
    }

    void VideoFileStream::setFilename(const std::string& path)
    {
        m_filename = path;
    }

    std::string VideoFileStream::filename() const
    {
        return m_filename;
    }

    void VideoFileStream::setLooping(bool looping)
    {
        m_looping = looping;
    }

    bool VideoFileStream::looping() const
    {
        return m_looping;
    }

    void VideoFileStream::setPlaySelected(bool playSelected)
    {
        m_playSelected = playSelected;
    }

    bool VideoFileStream::playSelected() const
    {
        return m_playSelected;
    }

    int VideoFileStream::numFrames() const
    {
        return m_numFrames;
    }

    int VideoFileStream::lastFrame() const
    {
        return m_lastFrame;
    }

    bool VideoFileStream::onCaptureThread() const
    {
        return std::this_thread::get_id() == m_captureThreadId.load();
    }

    std::string VideoFileStream::describe() const
    {
        const State state = currentState();
        const Selection selection = this->selection();
        const double fps = m_fps;
        std::ostringstream text;
        text << std::setprecision(3);
        auto duration = [&](double frames) {
            const uint64_t ms = frameTimeMs(frames, fps);
            return String::fromDurationMs(static_cast<int64_t>(std::min<uint64_t>(ms, uint64_t(std::numeric_limits<int64_t>::max()))));
        };
        if (state == Running || selection.count() < 2)
        {
            const int last = m_lastFrame;
            text << "Position " << duration(last) << ", frame " << last + 1 << "/" << m_numFrames.load()
                 << ", resolution " << m_width.load() << "x" << m_height.load() << ", " << fps << " ";
            if (state != Running)
            {
                text << "nominal FPS";
            }
            else
            {
                const double measured = m_fpsMeter.fps();
                if (std::abs(measured - fps) >= 1.0)
                    text << "nominal FPS , " << measured << " actual FPS";
                else
                    text << "FPS";
            }
        }
        else
        {
            const int n = selection.count();
            const uint64_t bytes = uint64_t(frameDescriptor().byteSize()) * uint64_t(n);
            text << "Selection " << duration(n) << ", " << n << " frames, " << ByteSize::toString(bytes);
        }
        return text.str();
    }

    Stream::ThreadingMode VideoFileStream::threadingMode() const
    {
        return ThreadingMode::WorkerThread;
    }

    bool VideoFileStream::supportsPausing() const
    {
        return true;
    }

    bool VideoFileStream::reset()
    {
        {
            std::unique_lock<std::recursive_mutex> lock = lockForReading();
            if (!m_capture)
                return false;
        }
        setNextFrame(0);
        return true;
    }

    // The worker's hold of m_captureMutex: announced first, so that seeks and extractions from other threads,
    // which wait for no announced hold before they lock (lockForReading), cannot take the mutex over and over
    // while an open, start, stop or close waits for it (the mutex is not fair).
    std::unique_lock<std::recursive_mutex> VideoFileStream::lockForLifecycle()
    {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            ++m_lifecycleWaiting;
        }
        std::unique_lock<std::recursive_mutex> held(m_captureMutex);
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            --m_lifecycleWaiting;
        }
        m_wake.notify_all();
        return held;
    }

    std::unique_lock<std::recursive_mutex> VideoFileStream::lockForReading()
    {
        {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            // Bounded: a caller that already holds the mutex (a slot of a frame emitted under it) would
            // otherwise wait for a hold that waits for it.
            m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_lifecycleWaiting == 0; });
        }
        return std::unique_lock<std::recursive_mutex>(m_captureMutex);
    }

    bool VideoFileStream::openImpl()
    {
        {
            std::unique_lock<std::recursive_mutex> lock = lockForLifecycle();
            if (m_capture)
                return true;
        }
        // Opened outside the lock: a file without a frame count is demuxed once here, which may take a while, and
        // a seek from the GUI meanwhile should not wait for it. Nobody else can reach the new reader yet.
        std::unique_ptr<FFmpegHelper::VideoCapture> reader;
        try
        {
            reader = std::make_unique<FFmpegHelper::VideoCapture>(m_filename, true, 100);
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, "", "Failed to create video capture: " << e.what());
            return false;
        }
        std::unique_lock<std::recursive_mutex> lock = lockForLifecycle();
        m_width = reader->width();
        m_height = reader->height();
        const double fps = reader->fps();
        m_fps = fps;
        m_numFrames = reader->numFrames();
        const int wholeFps = fps > 0.0 ? static_cast<int>(std::min(fps, 1e6)) : 0;
        m_fpsMeter.setNumberOfFrames(std::max(5, wholeFps));
        m_capture = std::move(reader);
        m_readerNext = 0;
        dropReadAhead();
        return true;
    }

    bool VideoFileStream::closeImpl()
    {
        {
            std::unique_lock<std::recursive_mutex> lock = lockForLifecycle();
            if (m_captureThread)
                stopImpl();
            dropReadAhead();
            m_capture.reset();
            m_imagePool.clear();
        }
        signalStreamEnded.emitSignal();
        return true;
    }

    bool VideoFileStream::startImpl()
    {
        std::unique_lock<std::recursive_mutex> lock = lockForLifecycle();
        if (m_captureThread || !m_capture)
            return false;
        if (m_nextFrame >= m_numFrames)
            m_nextFrame = 0;
        try
        {
            m_captureThread = std::make_unique<std::thread>([this] { captureThread(); });
        }
        catch (const std::system_error& e)
        {
            VELTRANO_LOG(4, "", "Cannot start the capture thread of " << m_filename << ": " << e.what());
            return false;
        }
        return true;
    }

    bool VideoFileStream::stopImpl()
    {
        std::unique_lock<std::recursive_mutex> lock = lockForLifecycle();
        if (!m_capture)
            return false;
        if (m_captureThread)
        {
            // The state has left Running already; the wake-up only shortens a wait for the next deadline.
            {
                std::lock_guard<std::mutex> wakeLock(m_wakeMutex);
            }
            m_wake.notify_all();
            m_captureThread->join();
            m_captureThread.reset();
        }
        return true;
    }

    bool VideoFileStream::pauseImpl()
    {
        return stopImpl();
    }

    bool VideoFileStream::resumeImpl()
    {
        return startImpl();
    }

    Stream::NextCall VideoFileStream::doWork()
    {
        return std::nullopt;
    }

    int VideoFileStream::size() const
    {
        return m_numFrames;
    }

    void VideoFileStream::setFocus(int index)
    {
        if (index == focus())
            return;
        const int frame = clampFrame(index, m_numFrames);
        // The capture thread moves the focus to the frame it has just emitted; it never needs to seek there.
        if (frame != m_lastFrame && !onCaptureThread())
            setNextFrame(frame);
        Selectable::setFocus(frame);
    }

    void VideoFileStream::setNextFrame(int n)
    {
        if (onCaptureThread())
        {
            // A slot of a frame, on the capture thread: the reader exists as long as this thread does, and the
            // stream's stop may be holding m_captureMutex while it waits for this thread to end.
            m_nextFrame = clampFrame(n, m_numFrames);
            return;
        }
        std::unique_lock<std::recursive_mutex> lock = lockForReading();
        if (!m_capture)
            return;
        const int numFrames = m_numFrames;
        m_nextFrame = clampFrame(n, numFrames);
        // Only without a capture thread: one that is still finishing its last frame after the state has left
        // Running would otherwise read through the same reader at the same time.
        if (m_captureThread || n > numFrames)
            return;
        readAndStream();
    }

    bool VideoFileStream::readImage(TypedImage<unsigned char>* image, double& timestamp,
                                    std::chrono::system_clock::time_point& time)
    {
        if (!image)
            return false;
        std::unique_lock<std::recursive_mutex> lock = lockForReading();
        if (!m_capture || m_captureThread)
            return false;
        try
        {
            // The reader's next frame is the one it stood before when a frame was read ahead of a deadline.
            const int ahead = m_aheadFrame;
            dropReadAhead();
            if (ahead >= 0)
            {
                m_readerNext = m_capture->setPosition(ahead) ? ahead : -1;
                if (m_readerNext < 0)
                    return false;
            }
            const bool read = m_capture->readNextFrameResized(*image);
            // The reader moved on: a later read of the frame it stood before must seek back.
            m_readerNext = read && m_readerNext >= 0 ? m_readerNext + 1 : -1;
            if (!read)
                return false;
            timestamp = std::max(0.0, m_capture->lastTimestamp());
        }
        catch (const std::exception& e)
        {
            m_readerNext = -1;
            VELTRANO_LOG(4, "", e.what());
            return false;
        }
        time = std::chrono::system_clock::now();
        return true;
    }

    ImageDescriptor VideoFileStream::frameDescriptor() const
    {
        return ImageDescriptor(PixelType::UByte, m_width, m_height, 1, 3);
    }

    std::shared_ptr<TypedImage<unsigned char>> VideoFileStream::takeImage()
    {
        // The pool hands out nothing for a size without pixels.
        return m_imagePool.take(frameDescriptor());
    }

    std::shared_ptr<ImageStreamData> VideoFileStream::makeFrame(std::shared_ptr<TypedImage<unsigned char>> image,
                                                                int frame)
    {
        auto data = std::make_shared<ImageStreamData>(
            this, std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(image))));
        data->setTimestampDevice(frameTimeMs(frame, m_fps));
        return data;
    }

    std::unique_ptr<TypedImage<unsigned char>> VideoFileStream::makeImage() const
    {
        const ImageDescriptor d = frameDescriptor();
        if (d.width <= 0 || d.height <= 0)
            return nullptr;
        return TypedImage<unsigned char>::createUninitialised(d);
    }

    bool VideoFileStream::planRead(bool retry, int readerNext, ReadPlan& plan) const
    {
        plan.begin = m_nextFrame;
        plan.first = 0;
        int last = m_numFrames - 1;
        plan.frame = plan.begin;
        if (m_playSelected && currentState() == Running)
        {
            const Selection selection = this->selection();
            if (selection.isEmpty())
                return false;
            plan.first = selection.firstSelected();
            last = selection.lastSelected();
            const std::vector<int>& indices = selection.indices();
            const auto next = std::lower_bound(indices.begin(), indices.end(), plan.begin);
            plan.frame = next == indices.end() ? last + 1 : *next;
        }
        plan.restart = retry;
        if (plan.frame > last)
        {
            if (!m_looping)
                return false;
            plan.frame = plan.first;
            plan.restart = true;
            plan.seek = true;
        }
        else
        {
            plan.restart = plan.restart || plan.frame == plan.first;
            // Where the reader stands, not m_lastFrame + 1: the last frame survives a close, while a reopened
            // reader starts at frame 0 again.
            plan.seek = plan.restart || plan.frame != readerNext;
        }
        return true;
    }

    void VideoFileStream::dropReadAhead()
    {
        m_aheadFrame = -1;
        m_aheadRead = false;
        m_aheadData.reset();
    }

    bool VideoFileStream::readAhead()
    {
        ReadPlan plan;
        if (m_aheadFrame >= 0 || !m_capture || !planRead(false, m_readerNext, plan) || plan.seek)
            return false;
        // Read straight into the frame's own image: no copy of it at the deadline, and none before.
        std::shared_ptr<TypedImage<unsigned char>> image = takeImage();
        if (!image)
            return false;
        bool read = false;
        try
        {
            read = m_capture->readNextFrameResized(*image);
        }
        catch (const std::exception&)
        {
            // The read at the deadline seeks there and tries again; it reports what still fails.
            m_readerNext = -1;
            return true;
        }
        m_readerNext = read ? plan.frame + 1 : -1;
        m_aheadFrame = plan.frame;
        m_aheadRead = read;
        if (read)
            m_aheadData = makeFrame(std::move(image), plan.frame);
        return true;
    }

    bool VideoFileStream::readFrame(TypedImage<unsigned char>* image, std::shared_ptr<ImageStreamData>* ready)
    {
        if ((!image && !ready) || !m_capture)
            return false;
        // At most two attempts: the second one starts again from the first frame after a failed read, and a
        // failure there ends the data.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            const bool ahead = m_aheadFrame >= 0;
            ReadPlan plan;
            // A frame read ahead is taken only where this read would have read it the same way: the same frame,
            // from the same place, without a seek. Whatever moved the position, the flags or the selection
            // meanwhile shows up as another plan.
            if (!planRead(attempt > 0, ahead ? m_aheadFrame : m_readerNext, plan))
                return false;
            const int frame = plan.frame;
            bool read = false;
            if (ahead && ready && !plan.seek && frame == m_aheadFrame)
            {
                read = m_aheadRead;
                *ready = std::move(m_aheadData);
                dropReadAhead();
            }
            else
            {
                if (ahead)
                {
                    dropReadAhead();
                    plan.seek = plan.restart || frame != m_readerNext;
                }
                // A frame to hand over gets an image of its own, into which it is read: no copy.
                std::shared_ptr<TypedImage<unsigned char>> own = ready ? takeImage() : nullptr;
                TypedImage<unsigned char>* target = ready ? own.get() : image;
                if (!target)
                    return false;
                try
                {
                    // A seek that fails names a frame the file does not have: the same as a read that fails.
                    read = (!plan.seek || m_capture->setPosition(frame)) && m_capture->readNextFrameResized(*target);
                }
                catch (const std::exception& e)
                {
                    m_readerNext = -1;
                    VELTRANO_LOG(4, "", e.what());
                    return false;
                }
                m_readerNext = read ? frame + 1 : -1;
                if (read && ready)
                    *ready = makeFrame(std::move(own), frame);
            }

            if (read)
            {
                m_lastFrame = frame;
                VELTRANO_LOG(0, "", "read frame " << frame);
                std::lock_guard<std::mutex> lock(m_nextFrameMutex);
                if (m_nextFrame == plan.begin)
                    m_nextFrame = frame + 1;
                return true;
            }

            // The reader's count can be too large: the frames from here on are taken as absent. Only ever
            // lowered, so that a selected index beyond the file does not raise it.
            int numFrames = m_numFrames;
            while (frame < numFrames && !m_numFrames.compare_exchange_weak(numFrames, frame))
            {
            }
            if (!m_looping || plan.restart)
                return false;
            std::lock_guard<std::mutex> lock(m_nextFrameMutex);
            if (m_nextFrame == plan.begin)
                m_nextFrame = plan.first;
        }
        return false;
    }

    bool VideoFileStream::readAndStream(std::chrono::steady_clock::time_point* firstEmitted)
    {
        std::shared_ptr<ImageStreamData> data;
        if (!readFrame(nullptr, &data))
            return false;
        if (firstEmitted)
            readAhead();
        const auto arrival = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        const int frame = m_lastFrame;
        data->setTimestampArrival(arrival);
        if (firstEmitted)
            *firstEmitted = std::chrono::steady_clock::now();
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(data)));
        setFocus(frame);
        return true;
    }

    void VideoFileStream::onStateChanged(const StateChange&)
    {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
        }
        m_wake.notify_all();
    }

    void VideoFileStream::captureThread()
    {
        m_captureThreadId = std::this_thread::get_id();
        std::unique_ptr<GL::Context> context = GL::ContextManager::get().createContext();
        try
        {
            // startImpl and resumeImpl run before the state becomes Running; a first read that fails must be able
            // to request the stop, which a stream still in its transition would refuse.
            {
                std::unique_lock<std::mutex> lock(m_wakeMutex);
                m_wake.wait(lock, [this] { return m_destroying || !isStateOneOf({Starting, Resuming}); });
            }
            // The schedule starts when the first frame goes out, not when the start was asked for: the first
            // read may seek, meet a cold decoder and fault in fresh buffers, which can take frames' worth of
            // time. Counted from the request, that time made the following frames due at once, and they went out
            // back to back, late.
            std::optional<std::chrono::steady_clock::time_point> deadline;
            while (!m_destroying && currentState() == Running)
            {
                const double fps = m_fps;
                if (fps > 0.0 && deadline)
                {
                    if (std::chrono::steady_clock::now() < *deadline)
                    {
                        // The decoding of the next frame goes into the wait, not after the deadline.
                        if (readAhead())
                            continue;
                        std::unique_lock<std::mutex> lock(m_wakeMutex);
                        m_wake.wait_until(lock, *deadline,
                                          [this] { return m_destroying || currentState() != Running; });
                        continue;
                    }
                    // From the previous deadline, not from now: a thread that fell behind reads back to back
                    // until it is on schedule again, and no frame is skipped.
                    *deadline += frameInterval(fps);
                }
                // The first frame goes out with the next one read ahead: the reads after a start still meet
                // fresh buffers of the decoder and of the allocator, and their cost delays the first frame, which
                // has no deadline, rather than the second, which has one.
                const bool first = fps > 0.0 && !deadline;
                std::chrono::steady_clock::time_point emitted;
                if (!readAndStream(first ? &emitted : nullptr))
                {
                    // Not waited for: the stop joins this thread.
                    stopAsync();
                    break;
                }
                if (first)
                    deadline = emitted + frameInterval(fps);
            }
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, "", e.what());
            stopAsync();
        }
        GL::finish();
        context.reset();
        m_captureThreadId = std::thread::id();
    }

    void VideoFileStream::extractFrames(const Selection& selection,
                                        const std::function<void(std::shared_ptr<const ImageStreamData>)>& callback,
                                        Progress* progress)
    {
        // Held for the whole run: a close requested meanwhile waits instead of freeing the reader in use.
        std::unique_lock<std::recursive_mutex> lock = lockForReading();
        if (!m_capture || m_captureThread)
        {
            VELTRANO_LOG(4, "", "A VideoFileStream needs to be paused to safely extract frames");
            return;
        }
        const int saved = m_nextFrame;
        std::unique_ptr<TypedImage<unsigned char>> image = makeImage();
        Progress::Task task;
        if (progress)
            task = progress->addTask(selection.count(), "Extracting Frames...");
        for (int index : selection.indices())
        {
            m_nextFrame = index;
            if (image && readFrame(image.get()))
            {
                const uint64_t time = frameTimeMs(m_lastFrame.load(), m_fps);
                auto data = std::make_shared<ImageStreamData>(this, static_cast<const MemImage*>(image.get()));
                data->setTimestampDevice(time);
                data->setTimestampArrival(time);
                if (callback)
                    callback(std::move(data));
            }
            task.advance();
            if (task.cancelled())
                break;
        }
        m_nextFrame = saved;
    }

    std::unique_ptr<SharedImageSet> VideoFileStream::extractFrames(const Selection& selection, Progress* progress)
    {
        auto set = std::make_unique<SharedImageSet>();
        extractFrames(
            selection,
            [&set](std::shared_ptr<const ImageStreamData> frame) {
                const ImageStreamData::Images images = frame->images();
                if (images.empty())
                    return;
                std::unique_ptr<SharedImage> copy = images.front()->clone();
                if (!copy)
                    return;
                set->add(std::move(copy));
                set->setTimestamp(static_cast<double>(frame->timestampDevice()) * 0.001, set->size() - 1);
            },
            progress);
        return set;
    }
} // namespace Veltrano
