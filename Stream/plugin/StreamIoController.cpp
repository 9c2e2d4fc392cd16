/*
 * Runs an IO algorithm interactively: it asks the user what to load, lets the algorithm compute,
 * and passes the result to the main window. run() is the entry point and sends video algorithms to
 * a camera or a file prompt, each of which writes the user's choice into the algorithm and reports
 * whether there was one. Without a choice nothing is computed. After a successful load the first
 * image or tracking stream is taken from the output, noted among the recent files and added to the
 * data model. The choosers are modal, so the whole sequence runs within one call.
 */
#include "Stream/plugin/StreamIoController.h"

#include "Host/algorithm/IoAlgorithm.h"
#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/String.h"
#include "Host/core/UsbPath.h"
#include "Host/data/Data.h"
#include "Host/data/OwningDataList.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoFileStream.h"
#include "Stream/video/VideoStreamIoAlgorithm.h"

#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <sstream>
#include <utility>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "Stream.StreamIoController";

        // The device's name, and the short id of a USB device after it. Ids made of four "&"-separated parts
        // show only the second.
        std::string cameraLabel(const VideoCameraStream::VideoCameraDeviceInfo& device)
        {
            // The id is only a hint to tell apart cameras of the same name. If none can be derived
            // from the device path, the name stands alone.
            std::string id = Utils::uniqueIdFromUsbPath(device.uniqueId);
            if (id.empty())
                return device.name;
            // An id such as "a&b&c&d" is cut down to "b", while "a&b&c" has three parts and is
            // shown whole.
            const std::vector<std::string> parts = String::split(id, "&");
            if (parts.size() == 4)
                id = parts[1];
            return device.name + " " + id;
        }

        // "1280x720 @ 29.97 fps MJPG": numbers as a standard text stream writes them by default.
        std::string formatLabel(const VideoCameraStream::VideoStreamFrameFormat& format)
        {
            // By default a stream writes at most six significant digits and drops trailing zeros,
            // so a rate of 30.0 reads "30". Labels may therefore coincide, which does no harm
            // because the choice is passed on by position and not by text.
            std::ostringstream text;
            text << format.width << "x" << format.height << " @ " << format.fps << " fps " << format.fourcc;
            return text.str();
        }
    } // namespace

    // The bool is unnamed and has no effect. The base class receives false for both of its flags,
    // whatever the caller passes.
    StreamIoController::StreamIoController(IoAlgorithm* algorithm, bool) : IoController(algorithm, false, false) {}

    StreamIoController::~StreamIoController() = default;

    // Shows a modal list and returns the position of the chosen item, or -1 if the dialog was
    // closed. An empty list gives -1 even when Ok is pressed, since no entry is current then.
    int StreamIoController::choose(QWidget* parent, const std::string& title, const std::vector<std::string>& items)
    {
        // The dialog lives on the stack and is the parent of the layout, box and button, so these
        // are deleted with it although they are created with new. It must outlive the read of the
        // current index at the end.
        QDialog dialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
        auto* layout = new QVBoxLayout(&dialog);
        dialog.setWindowTitle(QString::fromStdString(title));
        dialog.setMinimumSize(320, 120);
        auto* box = new QComboBox(&dialog);
        for (const std::string& item : items)
            box->addItem(QString::fromStdString(item));
        box->setCurrentIndex(items.empty() ? -1 : 0);
        layout->addWidget(box);
        auto* ok = new QPushButton(QStringLiteral("Ok"), &dialog);
        layout->addWidget(ok);
        // pressed fires as the button goes down, so the dialog closes before the button is
        // released.
        QObject::connect(ok, &QPushButton::pressed, &dialog, &QDialog::accept);
        if (dialog.exec() != QDialog::Accepted)
            return -1;
        return box->currentIndex();
    }

    bool StreamIoController::chooseCamera(QWidget* parent)
    {
        VideoCameraIoFactory* registry = VideoCameraIoFactory::get();
        // The full list serves the log messages only. The choice below is made from the second
        // list, which the registry narrows down.
        const std::vector<std::string> all = registry->backends(false);
        std::string names;
        for (const std::string& name : all)
            names += name + " ";
        VELTRANO_LOG(2, kCategory, "Available backends: " << names);

        const std::vector<std::string> usable = registry->backends(true);
        if (usable.empty())
        {
            VELTRANO_LOG(2, kCategory, "No cameras found on " << all.size() << " registered backends.");
            return false;
        }
        // A closed chooser is no choice: the run ends as when there is nothing to choose from.
        const int backend = usable.size() == 1 ? 0 : choose(parent, "Choose backend", usable);
        // The sign is tested first because -1 converted to size_t becomes a huge number. The index
        // is used only after both tests.
        if (backend < 0 || static_cast<size_t>(backend) >= usable.size())
            return false;
        VELTRANO_LOG(2, kCategory, "Using backend: " << usable[static_cast<size_t>(backend)]);

        const std::vector<VideoCameraStream::VideoCameraDeviceInfo> devices =
            registry->devices(usable[static_cast<size_t>(backend)]);
        if (devices.empty())
            return false;
        // With a single camera nobody is asked and position 0 stands.
        int device = 0;
        if (devices.size() > 1)
        {
            std::vector<std::string> labels;
            for (const VideoCameraStream::VideoCameraDeviceInfo& d : devices)
                labels.push_back(cameraLabel(d));
            // The labels are built in the order of the devices, so the returned position indexes
            // the device list directly, even if two labels read the same.
            device = choose(parent, "Choose camera", labels);
        }
        if (device < 0 || static_cast<size_t>(device) >= devices.size())
            return false;
        const VideoCameraStream::VideoCameraDeviceInfo& chosen = devices[static_cast<size_t>(device)];

        // -1 stands for no chosen format; the algorithm refuses it as a position.
        int format = -1;
        if (chosen.formats.size() == 1)
            format = 0;
        else if (chosen.formats.size() > 1)
        {
            std::vector<std::string> labels;
            for (const VideoCameraStream::VideoStreamFrameFormat& f : chosen.formats)
                labels.push_back(formatLabel(f));
            // Closing this chooser does not end the run, unlike the two before it: the format
            // stays -1 and the record is still handed over. With three formats, picking the second
            // gives 1.
            format = choose(parent, "Choose resolution", labels);
        }

        // The back end is not written: the algorithm finds the camera again by its path.
        Properties record;
        record.setParam("mode", 1);
        // The full device path is stored, not the shortened id that the chooser shows.
        record.setParam("devicePath", chosen.uniqueId);
        record.setParam("formatIdx", format);
        ioAlgorithm()->configure(&record);
        return true;
    }

    bool StreamIoController::chooseFile(QWidget* parent, const std::string& algorithmName)
    {
        // Builds the pattern list for the file dialog. The extensions "mp4" and "avi" give "*.mp4
        // *.avi " and, once the last blank is cut off, a filter ending in "(*.mp4 *.avi);;All
        // files (*)". With no extensions the string is empty, chop() leaves it so, and only the
        // general filter is offered.
        QString extensions;
        for (const std::string& extension : ioAlgorithm()->supportedFileExtensions())
            extensions += QStringLiteral("*.%1 ").arg(QString::fromStdString(extension));
        extensions.chop(1);
        const QString filter = extensions.isEmpty()
                                   ? tr("All files (*)")
                                   : tr("%1 (%2);;All files (*)").arg(QString::fromStdString(algorithmName), extensions);
        const QString path =
            QtHelpers::getOpenFilename(parent, QStringLiteral("IoController/%1/openFile").arg(QString::fromStdString(algorithmName)),
                                       tr("Load data"), filter, nullptr, QString(), nullptr, std::nullopt);
        // An empty path means that the dialog was cancelled. The algorithm's location is left
        // untouched in that case.
        if (path.isEmpty())
            return false;
        ioAlgorithm()->setLocation(path.toStdString());
        return true;
    }

    void StreamIoController::showLoadFailure(QWidget* parent)
    {
        QMessageBox::information(parent, tr("Load data"), tr("Could not load data"));
    }

    // Leads one load from prompt to data model. Nothing is computed before the prompt has
    // configured the algorithm, and the output is taken only after the status has been checked.
    void StreamIoController::run()
    {
        IoAlgorithm* algorithm = ioAlgorithm();
        if (!algorithm)
            return;
        const std::string algorithmName = algorithm->factoryInfo().name;
        MainWindowBase* window = mainWindow();
        // Without a main window the dialogs are opened with no parent.
        QWidget* parent = window ? window->window() : nullptr;

        if (auto* video = dynamic_cast<VideoStreamIoAlgorithm*>(algorithm))
        {
            // Every mode other than File leads to the camera prompt. Algorithms that are not video
            // algorithms skip this block and compute with the settings they already have.
            const bool asked = video->mode() != VideoStreamIoAlgorithm::File ? chooseCamera(parent)
                                                                             : chooseFile(parent, algorithmName);
            // A cancelled prompt returns silently, before compute() and also before
            // closeAlgorithm().
            if (!asked)
                return;
        }

        algorithm->compute();
        if (algorithm->status() != Algorithm::Success)
        {
            // All three conditions must hold for a message to appear. A failure with an empty
            // location, for example, is not reported here.
            if (algorithm->ioMode() == 0 && reportErrors() && !algorithm->location().empty())
                showLoadFailure(parent);
        }
        else if (algorithm->ioMode() == 0)
        {
            OwningDataList output = algorithm->takeOutput();
            // An image is preferred, and a tracking stream is looked for only when there is none.
            // At most one item is taken from the output.
            std::unique_ptr<Data> item = output.extractFirst(Data::KIND_IMAGE);
            bool tracking = false;
            if (!item)
            {
                item = output.extractFirst(Data::KIND_TRACKING_STREAM);
                tracking = item != nullptr;
            }
            if (item)
            {
                // Read after takeOutput: a camera algorithm has let go of its camera by then.
                Properties config("Config");
                algorithm->configuration(&config);
                std::string recentName = algorithmName;
                // A video file is listed by its file name, anything else by the name of the
                // algorithm.
                if (auto* file = dynamic_cast<VideoFileStream*>(item.get()); file && !tracking)
                    recentName = file->filename();
                if (window)
                {
                    window->addRecentFile(algorithm->factoryInfo().id, recentName, config);
                    // The name is read in a statement of its own because the next line moves the
                    // item away. Images are added with an empty name and tracking streams with
                    // their own. When there is no window this block is skipped and the item is
                    // destroyed at the end of its scope.
                    const std::string name = tracking ? item->name() : std::string();
                    window->dataModel().add(std::move(item), name);
                }
            }
            else
                showLoadFailure(parent);
        }
        // Reached after success and failure alike, and kept last because the steps above still use
        // the algorithm.
        closeAlgorithm(true);
    }
} // namespace Veltrano
