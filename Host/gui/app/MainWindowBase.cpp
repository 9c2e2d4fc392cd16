// MainWindowBase: ownership, the controllers' notifications and the shutdown order.
#include "Host/gui/app/MainWindowBase.h"

#include "Host/gui/app/ApplicationController.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/core/LogOwner.h"
#include "Host/core/Progress.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/DataController.h"
#include "Host/gui/controller/DefaultControllerDecorator.h"
#include "Host/signal/SignalConnection.h"

#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstddef>

namespace Veltrano
{
    namespace
    {
        // The panel column's width at its first panel and at most, and the window's height once it has panels:
        // room for a few panels beside the display's views.
        constexpr int kPanelColumnWidth = 460;
        constexpr int kWidestPanelColumn = 1000;
        constexpr int kHeightWithPanels = 720;
    } // namespace

    MainWindowBase::MainWindowBase(ApplicationController* applicationController)
        : m_applicationController(applicationController), m_dataModel(std::make_unique<DataModel>()),
          m_dataWidget(std::make_unique<DataWidget>(*this)), m_progress(std::make_unique<Progress>())
    {
        // The panels hear of a removal first (a multiple recorder's panel asks the recorders of the stream
        // that goes); the algorithms built on the item close afterwards.
        QObject::connect(m_dataModel.get(), &DataModel::dataRemovalAnnounced, m_dataModel.get(),
                         [this](Data* data) { closeAlgorithmsOn(data); });
        if (m_applicationController)
            m_applicationController->setMainWindow(this);
        QObject::connect(m_dataModel.get(), &DataModel::dataAboutToBeRemoved, m_dataModel.get(),
                         [this](Data* data)
                         {
                             std::vector<Data*> kept;
                             for (Data* item : m_selection)
                                 if (item != data)
                                     kept.push_back(item);
                             if (kept.size() != m_selection.size())
                                 m_selection = DataList(std::move(kept));
                         });
    }

    MainWindowBase::~MainWindowBase()
    {
        if (m_applicationController && m_applicationController->mainWindow() == this)
            m_applicationController->setMainWindow(nullptr);
        m_destroying = true;
        while (!m_dataControllers.empty())
            m_dataControllers.pop_back();
        // Cut every notification first: once cut, no stream thread is inside a controller any more (the
        // signals are thread-safe and wait for a running emission), so destroying the controllers is safe.
        for (auto& connections : m_notifications)
            for (auto& connection : connections)
                connection->disconnect();
        for (Placed& placed : m_placed)
            for (auto& connection : placed.notifications)
                connection->disconnect();
        // Each controller and algorithm leaves its list before it is destroyed: a controller that deletes the
        // stream it opened closes, right then, the algorithms on that stream that do not survive its deletion
        // (closeAlgorithmsOn), and those must find the lists whole. So no algorithm outlives its input.
        while (!m_controllers.empty())
        {
            std::unique_ptr<AlgorithmController> controller = std::move(m_controllers.back());
            m_controllers.pop_back();
            m_notifications.pop_back();
            controller.reset();
        }
        while (!m_algorithms.empty())
        {
            std::unique_ptr<Algorithm> algorithm = std::move(m_algorithms.back());
            m_algorithms.pop_back();
            algorithm.reset();
        }
        m_dataModel.reset();
        m_display = nullptr;
        m_selectionScrollBar.reset();
        // Panels that someone else owns and that outlive the window leave it rather than die with it.
        for (const QPointer<QWidget>& panel : m_dockedPanels)
            if (panel)
                panel->setParent(nullptr);
        m_window.reset();
    }

    Algorithm* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm)
    {
        if (!algorithm)
            return nullptr;
        // The window outlives every algorithm it owns: the report is never called on a destroyed window.
        const Algorithm* by = algorithm.get();
        algorithm->setFileReport(
            [this, by](const std::string& path, const std::string& failure, long long kept) {
                if (failure.empty())
                    reportWrittenFile(path, by);
                else
                    reportFailedFile(path, failure, by, kept);
            },
            [this, by](const std::string& path, const std::string& note) { noteWrittenFile(path, note, by); });
        m_algorithms.push_back(std::move(algorithm));
        return m_algorithms.back().get();
    }

    void MainWindowBase::closeAlgorithm(Algorithm* algorithm, bool flag, bool secondFlag, bool accepted)
    {
        if (!algorithm)
            return;
        m_closeRequests.push_back(CloseRequest{algorithm, flag, secondFlag, accepted});
        if (m_destroying)
            return;
        if (std::none_of(m_algorithms.begin(), m_algorithms.end(),
                         [&](const std::unique_ptr<Algorithm>& a) { return a.get() == algorithm; }))
            return;
        std::weak_ptr<bool> alive = m_alive;
        // The close is the asker's work: what the algorithm logs as it goes is logged for the asker's owner.
        QTimer::singleShot(0,
                           [this, alive, algorithm, owner = LogOwner::current()]
                           {
                               if (alive.expired())
                                   return;
                               LogOwner::Scope scope(owner);
                               closeNow(algorithm);
                           });
    }

    void MainWindowBase::closeNow(Algorithm* algorithm)
    {
        auto owned = std::find_if(m_algorithms.begin(), m_algorithms.end(),
                                  [&](const std::unique_ptr<Algorithm>& a) { return a.get() == algorithm; });
        if (owned == m_algorithms.end())
            return;
        // Take the controllers out first, their notifications cut (as in the destructor): a controller's
        // destructor may look at the window's lists.
        std::vector<std::unique_ptr<AlgorithmController>> closing;
        for (size_t i = 0; i < m_controllers.size();)
        {
            if (m_controllers[i]->algorithm() != algorithm)
            {
                ++i;
                continue;
            }
            for (auto& connection : m_notifications[i])
                connection->disconnect();
            closing.push_back(std::move(m_controllers[i]));
            m_controllers.erase(m_controllers.begin() + static_cast<std::ptrdiff_t>(i));
            m_notifications.erase(m_notifications.begin() + static_cast<std::ptrdiff_t>(i));
        }
        std::unique_ptr<Algorithm> closed = std::move(*owned);
        m_algorithms.erase(owned);
        closing.clear();
        closed.reset();
    }

    void MainWindowBase::closeAlgorithmsOn(const Data* data)
    {
        // Also while the window is being destroyed: an item deleted then (by the controller that opened it)
        // must not leave an algorithm pointing at it until the algorithms' turn comes.
        if (!data)
            return;
        // Collected first: closing one may close or delete others (a controller deleting its output).
        std::vector<Algorithm*> doomed;
        for (const auto& algorithm : m_algorithms)
        {
            const DataList& input = algorithm->factoryInfo().data;
            if (std::find(input.begin(), input.end(), data) != input.end() && !algorithm->survivesDataDeletion(data))
                doomed.push_back(algorithm.get());
        }
        for (Algorithm* algorithm : doomed)
            closeNow(algorithm);
    }

    namespace
    {
        std::vector<std::shared_ptr<SignalConnection>> connectNotifications(AlgorithmController* controller)
        {
            std::vector<std::shared_ptr<SignalConnection>> connections;
            if (Algorithm* algorithm = controller->algorithm())
            {
                connections.push_back(
                    algorithm->signalOutputChanged.connect(controller, &AlgorithmController::onAlgorithmOutputChanged));
                connections.push_back(algorithm->signalParametersChanged.connect(
                    controller, &AlgorithmController::onAlgorithmParametersChanged));
            }
            return connections;
        }
    } // namespace

    AlgorithmController* MainWindowBase::addController(std::unique_ptr<AlgorithmController> controller)
    {
        if (!controller)
            return nullptr;
        controller->setMainWindow(this);
        AlgorithmController* placed = controller.get();
        m_controllers.push_back(std::move(controller));
        m_notifications.push_back(connectNotifications(placed));
        return placed;
    }

    void MainWindowBase::placeController(AlgorithmController* controller)
    {
        if (!controller ||
            std::any_of(m_placed.begin(), m_placed.end(), [&](const Placed& p) { return p.controller == controller; }))
            return;
        controller->setMainWindow(this);
        if (!controller->getDecorator())
            controller->setDecorator(std::make_unique<DefaultControllerDecorator>());
        m_placed.push_back(Placed{controller, connectNotifications(controller)});
        controller->init();
    }

    void MainWindowBase::removeController(AlgorithmController* controller)
    {
        auto placed =
            std::find_if(m_placed.begin(), m_placed.end(), [&](const Placed& p) { return p.controller == controller; });
        if (placed == m_placed.end())
            return;
        for (auto& connection : placed->notifications)
            connection->disconnect();
        m_placed.erase(placed);
    }

    std::vector<AlgorithmController*> MainWindowBase::placedControllers() const
    {
        std::vector<AlgorithmController*> out;
        for (const Placed& placed : m_placed)
            out.push_back(placed.controller);
        return out;
    }

    DataController* MainWindowBase::addDataController(std::unique_ptr<DataController> controller)
    {
        if (!controller)
            return nullptr;
        controller->setMainWindow(this);
        m_dataControllers.push_back(std::move(controller));
        return m_dataControllers.back().get();
    }

    void MainWindowBase::selectData(const DataList& selection)
    {
        m_selection = selection;
        // Copies of the lists: a controller may place or close others while it is told.
        std::vector<DataController*> dataControllers;
        for (auto& c : m_dataControllers)
            dataControllers.push_back(c.get());
        std::vector<AlgorithmController*> controllers;
        for (auto& c : m_controllers)
            controllers.push_back(c.get());
        for (DataController* c : dataControllers)
            c->onSelectedDataChanged(m_selection);
        for (AlgorithmController* c : controllers)
            c->onSelectedDataChanged(m_selection);
    }

    void MainWindowBase::showStatusMessage(const std::string& message, int)
    {
        m_statusMessage = message;
        m_statusMessages.push_back(message);
    }

    QScrollBar* MainWindowBase::selectionScrollBar()
    {
        if (!m_selectionScrollBar)
        {
            m_selectionScrollBar = std::make_unique<QScrollBar>(Qt::Vertical);
            m_selectionScrollBar->setObjectName("selectionScrollBar");
        }
        return m_selectionScrollBar.get();
    }

    void MainWindowBase::reportWrittenFile(const std::string& path, const Algorithm* by)
    {
        std::lock_guard<std::mutex> lock(m_filesMutex);
        // A file told of again (saved once more under the same name) is one file of its writer.
        for (const WrittenFile& known : m_writtenFiles)
            if (known.path == path && known.by == by)
                return;
        m_writtenFiles.push_back(WrittenFile{path, by, std::string()});
    }

    void MainWindowBase::noteWrittenFile(const std::string& path, const std::string& note, const Algorithm* by)
    {
        std::lock_guard<std::mutex> lock(m_filesMutex);
        for (WrittenFile& known : m_writtenFiles)
            if (known.path == path && known.by == by)
                known.note = note;
    }

    std::vector<MainWindowBase::WrittenFile> MainWindowBase::writtenFiles() const
    {
        std::lock_guard<std::mutex> lock(m_filesMutex);
        return m_writtenFiles;
    }

    void MainWindowBase::reportFailedFile(const std::string& path, const std::string& reason, const Algorithm* by,
                                          long long keptFrames)
    {
        std::lock_guard<std::mutex> lock(m_filesMutex);
        m_failedFiles.push_back(FailedFile{path, reason, by, keptFrames});
    }

    std::vector<MainWindowBase::FailedFile> MainWindowBase::failedFiles() const
    {
        std::lock_guard<std::mutex> lock(m_filesMutex);
        return m_failedFiles;
    }

    void MainWindowBase::addRecentFile(const std::string& algorithmId, const std::string& name,
                                       const Properties& config)
    {
        m_recentFiles.push_back(RecentFile{algorithmId, name, config});
    }

    QWidget* MainWindowBase::window()
    {
        if (!m_window)
        {
            m_window = std::make_unique<QWidget>();
            m_window->setObjectName("mainWindow");
            m_window->setWindowTitle("Veltrano");
            // The display, and beside it the panel column once a panel is docked.
            auto* layout = new QHBoxLayout(m_window.get());
            layout->setContentsMargins(0, 0, 0, 0);
            auto* display = new DisplayWidgetMulti(m_window.get());
            display->setObjectName("display");
            layout->addWidget(display, 1);
            m_display = display;
            m_window->resize(680, 280);
        }
        return m_window.get();
    }

    void MainWindowBase::dockPanel(QWidget* panel, const std::string& title)
    {
        QWidget* top = window();
        if (!panel || (m_panelColumn && m_panelColumn->widget()->isAncestorOf(panel)))
            return;
        if (!m_panelColumn)
        {
            m_panelColumn = new QScrollArea(top);
            m_panelColumn->setObjectName("panelColumn");
            m_panelColumn->setWidgetResizable(true);
            m_panelColumn->setFixedWidth(kPanelColumnWidth);
            auto* panels = new QWidget;
            new QVBoxLayout(panels);
            static_cast<QVBoxLayout*>(panels->layout())->addStretch(1);
            m_panelColumn->setWidget(panels);
            top->layout()->addWidget(m_panelColumn);
            // A window that held only the display grows by the column and to a height that shows some panels.
            top->resize(top->width() + kPanelColumnWidth, std::max(top->height(), kHeightWithPanels));
        }
        QWidget* panels = m_panelColumn->widget();
        auto* column = static_cast<QVBoxLayout*>(panels->layout());
        // Before the stretch, which keeps the panels at the top.
        if (!title.empty())
        {
            auto* label = new QLabel(QString::fromStdString(title), panels);
            QFont bold = label->font();
            bold.setBold(true);
            label->setFont(bold);
            column->insertWidget(column->count() - 1, label);
            QObject::connect(panel, &QObject::destroyed, label, &QObject::deleteLater);
        }
        // The layout shows it with the window, unless its own init hid it.
        column->insertWidget(column->count() - 1, panel);
        m_dockedPanels.emplace_back(panel);
        // The column widens to its widest panel, as a dock area does, and the window with it, so that the views
        // keep their width; beyond the widest column a panel scrolls sideways.
        const int needed = std::min(kWidestPanelColumn, panels->minimumSizeHint().width() +
                                                            m_panelColumn->verticalScrollBar()->sizeHint().width() +
                                                            2 * m_panelColumn->frameWidth());
        if (needed > m_panelColumn->width())
        {
            top->resize(top->width() + needed - m_panelColumn->width(), top->height());
            m_panelColumn->setFixedWidth(needed);
        }
    }

    std::vector<Algorithm*> MainWindowBase::algorithmsOpenOn(const Data* data) const
    {
        std::vector<Algorithm*> open;
        if (!data)
            return open;
        for (const auto& algorithm : m_algorithms)
        {
            const DataList& on = algorithm->factoryInfo().data;
            if (std::find(on.begin(), on.end(), data) != on.end())
                open.push_back(algorithm.get());
        }
        return open;
    }

    void MainWindowBase::setProgress(std::unique_ptr<Progress> progress)
    {
        m_progress = std::move(progress);
    }
} // namespace Veltrano
