/*
 * Moves values between an output stream and its panel in both directions: a user's edit goes
 * through writeParameter() into Stream::configure(), and the stream's change signal comes back
 * through updatePropertiesWidget() into the editor. The panel can exist before init() has found
 * the stream; until then m_stream is null and edits have no effect. The link ends either in the
 * destructor, which deletes the stream, or in onDataDeleting(), which closes the controller. Both
 * clear m_stream before going on, so the stream is not deleted a second time.
 */
#include "Stream/gui/StreamControllerBase.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Properties.h"
#include "Host/data/DataGroup.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamAlgorithm.h"
#include "Stream/core/StreamIoAlgorithm.h"

#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace Veltrano
{
    StreamControllerBase::StreamControllerBase(StreamAlgorithm* algorithm, bool generateUi)
        : StreamControllerBase(algorithm, algorithm, generateUi)
    {
    }

    StreamControllerBase::StreamControllerBase(StreamIoAlgorithm* algorithm, bool generateUi)
        : StreamControllerBase(algorithm, algorithm, generateUi)
    {
    }

    // The public constructors pass the same object twice, because the conversion to each of the
    // two bases needs the concrete type they still know. The AlgorithmController base is set up
    // before the body runs, so autoGenerateUi() can already ask for algorithm().
    StreamControllerBase::StreamControllerBase(Algorithm* algorithm, StreamAlgorithmBase* streamAlgorithm,
                                               bool generateUi)
        : QWidget(nullptr), AlgorithmController(algorithm), m_streamAlgorithm(streamAlgorithm)
    {
        if (generateUi)
            autoGenerateUi();
    }

    StreamControllerBase::~StreamControllerBase()
    {
        // The stream's parameter notifications may run on its thread: end them before anything goes.
        disconnectAll();
        // The deletion below must not come back through onDataDeleting and close this dying controller.
        QObject::disconnect(m_dataModelConnection);
        // Null when init() found no stream or when onDataDeleting() ran first; the host is then
        // removing the stream itself.
        if (m_stream)
        {
            // The member is cleared before the deletion, so code reached from it sees a null
            // stream() instead of one half gone.
            Stream* stream = m_stream;
            m_stream = nullptr;
            if (MainWindowBase* window = mainWindow())
            {
                if (ApplicationController* app = window->applicationController())
                    app->updateRegisteredAlgorithm(algorithm());
                window->dataWidget().deleteData(DataList{stream});
            }
        }
    }

    bool StreamControllerBase::isFailureStatus(int status)
    {
        // The first two tests together cover everything from -2 down. So -7, 1 and 1000 are
        // failures, while -1, 0 and 1001 are not.
        return status == -2 || status <= -3 || (status >= 1 && status <= 1000);
    }

    void StreamControllerBase::autoGenerateUi()
    {
        // The widget doubles as the mark that the panel is built; a second pass would add a second
        // editor and set of buttons.
        if (m_propertiesWidget)
            return;
        m_propertiesWidget = new PropertiesWidget(this);
        m_propertiesWidget->setObjectName("propertiesWidget");
        m_layout = new QVBoxLayout(this);
        m_layout->addWidget(m_propertiesWidget);
        // The widget's signal comes on the GUI thread (it is the user's edit), so a direct call is right.
        m_propertiesWidget->signalParameterChanged.connect(static_cast<const SignalReceiver*>(this), [this](const std::string& key) { writeParameter(key); });

        Algorithm* a = algorithm();
        if (!a)
            return;
        for (const Algorithm::Action& action : a->actions())
        {
            if (action.id == "compute" || action.flag)
                continue;
            auto* button = new QPushButton(QString::fromStdString(action.name), this);
            // The name comes from the id, not the caption: an action with the id "reset" gives
            // "resetButton".
            button->setObjectName(QString::fromStdString(action.id) + "Button");
            m_layout->addWidget(button);
            // The lambda needs its own copy, because `action` is a loop reference and is gone by
            // the time of a click.
            const std::string id = action.id;
            connect(button, &QPushButton::clicked, this, [this, id] { runActionFromButton(id); });
        }
    }

    void StreamControllerBase::runActionFromButton(const std::string& id)
    {
        Algorithm* a = algorithm();
        if (!a)
            return;
        const int status = a->runAction(id);
        if (!isFailureStatus(status))
            return;
        // Without a main window the box has no parent. information() returns only after the user
        // has closed it.
        QWidget* parent = mainWindow() ? mainWindow()->window() : nullptr;
        QMessageBox::information(parent, QString::fromStdString(a->factoryInfo().name),
                                 QString("The action %1 has failed (Error %2)")
                                     .arg(QString::fromStdString(id))
                                     .arg(status),
                                 QMessageBox::Ok);
    }

    void StreamControllerBase::init()
    {
        if (!m_streamAlgorithm)
            return;
        MainWindowBase* window = mainWindow();
        // With the output already taken, the algorithm is asked for its stream and group, and
        // nothing is computed or added to the data model again.
        if (m_streamAlgorithm->isOutputTaken())
        {
            m_stream = m_streamAlgorithm->stream();
            m_dataGroup = m_streamAlgorithm->dataGroup();
        }
        else
        {
            Algorithm* a = algorithm();
            OwningDataList output;
            if (a)
            {
                a->compute();
                output = a->takeOutput();
            }
            else
                output = m_streamAlgorithm->takeOutput();
            // The stream is looked up before the list is moved into the data model below, since a
            // moved-from list can't be relied on for its contents.
            const DataList view = output.dataListView();
            const std::vector<Stream*> streams = view.getAll<Stream>();
            if (!streams.empty())
                m_stream = streams.front();
            else
            {
                // A stream may also stand behind a group as its proxy. Only the first group is
                // looked at, and a proxy of another type makes the cast, and so m_stream, null.
                const std::vector<DataGroup*> groups = view.getAll<DataGroup>();
                if (!groups.empty())
                {
                    m_dataGroup = groups.front();
                    m_stream = dynamic_cast<Stream*>(m_dataGroup->proxyData());
                }
            }
            if (window)
                window->dataModel().add(std::move(output));
        }

        if (window)
        {
            if (ApplicationController* app = window->applicationController())
                app->registerAlgorithm(algorithm());
            // init() may run more than once; a second connection would call onDataDeleting() twice
            // for one removal.
            if (!m_dataModelConnection)
                m_dataModelConnection = connect(&window->dataModel(), &DataModel::dataAboutToBeRemoved, this,
                                                &StreamControllerBase::onDataDeleting);
        }

        if (!m_stream)
            return;
        m_stream->signalParametersChanged.connect(static_cast<const SignalReceiver*>(this),
                                                  [this] { updatePropertiesWidget(); });
        // The signal reports later changes only, so the first values have to be loaded here.
        updatePropertiesWidget();
    }

    void StreamControllerBase::updatePropertiesWidget()
    {
        if (!m_propertiesWidget)
            return;
        // The queued call finds the method by its name, so it must remain a slot or invokable. It
        // starts over on the GUI thread, where this test fails, and being virtual it reaches an
        // override too.
        if (QThread::currentThread() != thread())
        {
            // Only the GUI thread may touch the widget; the queued call is dropped if the controller goes.
            QMetaObject::invokeMethod(this, "updatePropertiesWidget", Qt::QueuedConnection);
            return;
        }
        // Tested after the thread switch, because the stream may have been removed between posting
        // the call and running it.
        if (!m_stream)
            return;
        Properties record;
        m_stream->configuration(&record);
        m_propertiesWidget->updateControls(record);
        if (DisplayWidgetMulti* d = display())
            d->update();
    }

    void StreamControllerBase::onParameterChanged()
    {
        if (!m_propertiesWidget || !m_stream)
            return;
        // Takes every value of the editor, unlike writeParameter(), which passes on a single one.
        const Properties record = m_propertiesWidget->values();
        m_stream->configure(&record);
    }

    void StreamControllerBase::writeParameter(const std::string& path)
    {
        if (!m_propertiesWidget || !m_stream)
            return;
        // Only the value its user changed: the others show the stream's, which may have changed since (a rate
        // the stream set back, a record configured elsewhere) and must not be overwritten.
        const Properties all = m_propertiesWidget->values();
        Properties changed;
        // `from` walks down the edited record while `to` builds the same branch in `changed`. For
        // "A/B/key" the loop enters A with start becoming 2, then B with start becoming 4, and
        // substr(4) leaves "key". A path without a slash skips the loop and is the key itself.
        const Properties* from = &all;
        Properties* to = &changed;
        size_t start = 0;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start))
        {
            const std::string name = path.substr(start, slash - start);
            from = from->subProperties(name);
            // A path that the editor no longer has ends here, before configure(), so the stream
            // stays as it is.
            if (!from)
                return;
            to = to->subProperties(name, true);
            start = slash + 1;
        }
        const std::string key = path.substr(start);
        const Properties::Value* value = from->value(key);
        if (!value)
            return;
        to->setEntry(key, *value);
        m_stream->configure(&changed);
    }

    void StreamControllerBase::onDataDeleting(Data* data)
    {
        // The null test matters because m_stream may be null as well, and the two would then
        // compare equal.
        if (!data || data != m_stream)
            return;
        if (MainWindowBase* window = mainWindow())
            if (ApplicationController* app = window->applicationController())
                app->updateRegisteredAlgorithm(algorithm());
        // Cleared before the hook and the closing, so that the destructor finds no stream to
        // delete.
        m_stream = nullptr;
        onStreamRemoved();
        closeAlgorithm(false);
    }
} // namespace Veltrano
