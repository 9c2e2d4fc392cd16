// ImageTemplateMatchingAlgorithm: compares every unsigned 8-bit frame of one image stream with a set of image
// templates (ImageTemplate). With matching off it reports the similarity of the template the user selected;
// with matching on it selects, per frame, the first template of greatest similarity above 0 and reports that.
// Template sets are saved to and loaded from native data files (".vlo"); the set's path is the configuration
// key "templatesFile".
//
// Threads: onStreamData, and compute() behind it, run on the stream's emitting thread; the editing operations,
// setMatching, load, save and the configuration run on the GUI thread, which is also the only thread that
// changes the template list, a template or the selection. Every change is made under m_mutex, and compute()
// holds it for its whole run, so a frame never sees a half-made edit; an operation that then computes does so
// after releasing the mutex. The GUI thread may therefore read imageTemplates() and the templates without
// locking. compute() emits its signals with m_mutex held: a receiver must not call any operation of this
// algorithm that locks (it queues its work instead), and must expect the stream's thread.
// The algorithm listens to the stream only; it neither starts nor owns it.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/core/Filesystem.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/Signal.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class DataList;
    class ImageStream;
    class ImageTemplate;
    class MemImage;
    class SharedImage;
    class StreamData;

    class ImageTemplateMatchingAlgorithm : public Algorithm, public SignalReceiver
    {
    public:
        // Status codes of compute() besides Success.
        enum MatchingStatus : int
        {
            NothingToMatch = 1, // no template selected; in matching mode no template, or none above 0
            MissingInput = 3,   // no stream, or no image yet
        };

        // True when the list holds one item and its first 2D image item is an image stream; with `out` it
        // stores a new algorithm on that stream there.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        // Connects to the stream's frames and takes the image stream cache's current image of the stream, so
        // that a template can be taken before the next frame. GUI thread. Null: an algorithm without input.
        explicit ImageTemplateMatchingAlgorithm(ImageStream* stream);
        // Ends the stream connection first (waiting for a frame being handled on the stream's thread).
        ~ImageTemplateMatchingAlgorithm() override;

        // "templatesFile": the path of the template set, loaded at once. configuration() writes the key and saves
        // the set there, except after that file failed to read (see load).
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;

        // Matches the current image; status 0, NothingToMatch or MissingInput.
        void compute() override;
        // The receiver of the stream's frames.
        void onStreamData(const std::shared_ptr<const StreamData>& data);

        // The index of the template matching mode would select for the image (-1 when none is above 0) and its
        // similarity (0.0 when none). Changes nothing.
        std::pair<int, double> computeBestMatch(const MemImage& image) const;

        // Null once the stream was deleted.
        ImageStream* stream() const { return m_stream.load(); }
        // The set, in order. GUI thread.
        const std::vector<std::unique_ptr<ImageTemplate>>& imageTemplates() const { return m_templates; }
        // The selected template; null when none.
        ImageTemplate* selectedImageTemplate() const;
        // Takes a template of the whole current image, appends and selects it, and names it "template " and the
        // smallest free number. Null without an image.
        ImageTemplate* addImageTemplate();
        // True when no template has the name.
        bool imageTemplateNameAvailable(const std::string& name) const;
        // Destroys the selected template and selects the one before it (or the new first); nothing without a
        // selection.
        void deleteSelectedImageTemplate();
        void clearImageTemplates();
        // Selects a template of the set and computes; ignored in matching mode and for other pointers.
        void selectImageTemplate(ImageTemplate* imageTemplate);
        // False without a selection or when any template (the selected one included) has the name.
        bool renameSelectedImageTemplate(const std::string& name);

        // The region operations act on the selected template. addRegion appends "region " and the smallest free
        // number at (0, 0)-(0, 0) and returns its name (empty without a selection); it does not compute.
        std::string addRegion();
        // Corners in template pixels (z ignored); computes after a change.
        void setRegion(unsigned index, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
        void deleteRegion(unsigned index);
        void renameRegion(unsigned index, const std::string& name);
        // Appends copies of the other template's regions, as they were before the call.
        void copyRegionsFrom(ImageTemplate* imageTemplate);
        // The region as offsets from the template image's borders: (lower.x, lower.y, 0) and (width - upper.x,
        // height - upper.y, 0). Two zero vectors for a bad index or without a selection.
        std::pair<Eigen::Vector3i, Eigen::Vector3i> getRegionOffsets(unsigned index) const;

        // Stores the mode, computes when on, then always emits signalMatchingChanged.
        void setMatching(bool matching);
        bool isMatching() const { return m_matching.load(); }

        // Replaces the set by the file's, selecting none. A missing file does nothing; a file that cannot be
        // read keeps the set, and when it is the set's own file, configuration() stops rewriting it until a
        // successful load or saveTo.
        void load(const Filesystem::Path& path);
        // Writes the set; false for an empty path, a missing parent directory or a failed write. The file, or
        // why it could not be written, goes to the file report (an empty path is no file).
        bool save(const Filesystem::Path& path) const;
        // Makes the path the set's file and saves there; false, and the path unchanged, without its directory.
        // The file, or why it could not be written, goes to the file report (an empty path, a cancelled
        // chooser's, is no file).
        bool saveTo(const Filesystem::Path& path);
        // Saves to the temporary directory's "image_template.vlo" and returns that path; empty on failure.
        Filesystem::Path saveToTemporary() const;
        // The set's file ("templatesFile").
        Filesystem::Path templatesFile() const;

        // The index of the template that matching mode newly selected.
        SignalImpl<true, unsigned long> signalSelectedTemplateChanged;
        // The new similarity, whenever it differs from the last one.
        SignalImpl<true, double> signalSimilarityChanged;
        // The mode, from setMatching.
        SignalImpl<true, bool> signalMatchingChanged;

    private:
        // Writes the set; the reason when it could not.
        std::optional<std::string> write(const Filesystem::Path& path) const;

        // With m_mutex held.
        std::pair<int, double> bestMatchLocked(const MemImage& image) const;
        bool containsLocked(const ImageTemplate* imageTemplate) const;

        std::atomic<ImageStream*> m_stream;
        std::shared_ptr<const SharedImage> m_image;                // guarded by m_mutex
        mutable std::mutex m_mutex;
        std::vector<std::unique_ptr<ImageTemplate>> m_templates;  // changed under m_mutex, on the GUI thread
        ImageTemplate* m_selectedTemplate = nullptr;               // guarded by m_mutex
        std::atomic<bool> m_matching{false};
        double m_similarity = 0.0;                                 // guarded by m_mutex
        Filesystem::Path m_templatesFile;                          // GUI thread
        // The set's file failed to read: configuration() must not overwrite it. GUI thread.
        bool m_templatesFileUnreadable = false;
    };
}
