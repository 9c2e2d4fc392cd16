#include "Host/app/JobSteps.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/app/JobValueCheck.h"
#include "Host/app/SessionState.h"
#include "Host/app/ShutdownSignals.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueText.h"
#include "Host/core/ByteBuffer.h"
#include "Host/core/LogOwner.h"
#include "Host/file/VeltranoFile.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DataController.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/gui/controller/IoController.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/core/PeerLink.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamAlgorithmBase.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <typeinfo>

namespace Veltrano
{
    namespace
    {
        // How long --start waits for its run's stream to reach the data model, and for each of open and start.
        constexpr int kStreamAppearMs = 2000;
        constexpr int kStreamStepMs = 10000;
        // How long --wait-frames waits for its frames: a source at 1 frame per second, slowed down many times on
        // a busy machine or under a sanitizer, still delivers a few.
        constexpr int kFramesWaitMs = 60000;

        QString qt(const std::string& text)
        {
            return QString::fromStdString(text);
        }

        // Runs the event loop until `done` holds, `ms` have passed or a signal asks the job to end; returns
        // whether `done` holds. The loop looks again every 10 ms, since what it waits for (a stream's future, its
        // state) has no Qt signal.
        bool runEventsUntil(const SessionState& state, const std::function<bool()>& done, int ms)
        {
            QElapsedTimer clock;
            clock.start();
            while (!done())
            {
                const qint64 left = ms - clock.elapsed();
                if (left <= 0 || state.endSignal())
                    return false;
                QEventLoop loop;
                QTimer::singleShot(static_cast<int>(std::min<qint64>(left, 10)), &loop, &QEventLoop::quit);
                loop.exec();
            }
            return true;
        }

        // Runs the event loop for `seconds`, or until a signal asks the job to end.
        void runEventsFor(SessionState& state, double seconds)
        {
            if (state.endSignal())
                return;
            QEventLoop loop;
            QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
            QObject::connect(&state.shutdown, &ShutdownSignals::requested, &loop, &QEventLoop::quit);
            loop.exec();
        }

        // Qt's own classes (QObject, QWidget, QDialog...): unqualified names of "Q" and a capital. The project's
        // and its plug-ins' classes live in namespaces.
        bool isQtClass(const QMetaObject* meta)
        {
            const char* name = meta->className();
            return name[0] == 'Q' && std::isupper(static_cast<unsigned char>(name[1])) && !std::strchr(name, ':');
        }

        // The class of `meta`'s hierarchy that declares its method `index`.
        const QMetaObject* declaringClass(const QMetaObject* meta, int index)
        {
            while (meta->superClass() && index < meta->methodOffset())
                meta = meta->superClass();
            return meta;
        }

        // Whether `object`, or one of its parents below the first of `roots` it meets, is one of the parts Qt
        // builds into its own widgets (a dock's close button, a calendar's month buttons): Qt names them "qt_..."
        // or "_q_...". Those parts call Qt's slots (close, hide), not the controller's.
        bool isQtInternal(const QObject* object, const std::vector<const QObject*>& roots)
        {
            for (; object && std::find(roots.begin(), roots.end(), object) == roots.end(); object = object->parent())
            {
                const QString name = object->objectName();
                if (name.startsWith(QLatin1String("qt_")) || name.startsWith(QLatin1String("_q_")))
                    return true;
            }
            return false;
        }

    } // namespace

    JobSteps::JobSteps(SessionState& state) : m_state(state)
    {
    }

    // `answers`: the --open paths that follow the run directly. An IO controller asks for its file in run(),
    // right after init(), before any later step could queue an answer; those answers are queued for it
    // first. Returns how many of them it queued (0 for other controllers, whose dialogs come later).
    size_t JobSteps::runAlgorithm(int index, const Step& step, const std::vector<std::string>& answers)
    {
        SessionState::RunRecord& run = m_state.runs[index - 1];
        const std::string& id = step.text;
        const std::string prefix = m_state.runName(index);
        DataList data;
        for (int input : step.inputs)
            for (Data* item : m_state.runs[input - 1].outputs)
                data.add(item);

        const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(id, false);
        if (descriptor.id.empty() || !descriptor.creator)
        {
            m_state.failRun(index, prefix + ": no registered algorithm has this id");
            return 0;
        }
        if (!descriptor.compatibilityTest || !descriptor.compatibilityTest(data))
        {
            m_state.failRun(index, prefix + ": the algorithm is not compatible with its data list of " +
                                       std::to_string(data.size()) + " item(s)");
            return 0;
        }

        std::unique_ptr<Algorithm> created;
        if (!m_state.guarded(index, "creation", [&] { created = descriptor.creator(data); }))
            return 0;
        if (!created)
        {
            m_state.failRun(index, prefix + ": the algorithm could not be created for its data list");
            return 0;
        }
        Algorithm* algorithm = m_state.window->addAlgorithm(std::move(created));
        run.algorithm = algorithm;
        run.statusAtCreation = algorithm->status();
        m_errors.own(LogOwner::identity(algorithm), index);

        if (!step.settings.empty())
        {
            const Properties record = JobValueCheck::record(step.settings);
            // A value the algorithm does not declare it takes is a malformed command line: the job ends before
            // the algorithm computes or its controller runs, so that nothing starts on a value nobody meant.
            std::optional<std::string> refused;
            if (!m_state.guarded(index, "checking the settings", [&] { refused = algorithm->refusal(record); }))
                return 0;
            if (refused)
            {
                run.ok = false;
                m_state.failUsage(prefix + ": --set: " + *refused);
                return 0;
            }
            if (!m_state.guarded(index, "configure", [&] { algorithm->configure(&record); }))
                return 0;
        }

        AlgorithmController* controller = nullptr;
        for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
        {
            AlgorithmController* made = nullptr;
            if (!m_state.guarded(index, "controller creation", [&] { made = factory->create(algorithm); }))
                return 0;
            if (made)
            {
                // Placing it connects the algorithm's notifications to it.
                controller = m_state.window->addController(std::unique_ptr<AlgorithmController>(made));
                run.controller = controller;
                run.controllerFactory = factory->name();
                break;
            }
        }

        if (controller)
        {
            // A stream algorithm's panel computes its algorithm here.
            if (!computing(index, "controller init", [&] { controller->init(); }))
                return 0;
            if (auto* panel = dynamic_cast<QWidget*>(controller))
                dock(panel, controller->supportedLocations(),
                     controller->title().empty() ? descriptor.name.substr(descriptor.name.rfind(';') + 1)
                                                 : controller->title());
            // The host runs an IO controller as soon as it is initialised.
            if (auto* io = dynamic_cast<IoController*>(controller))
            {
                for (const std::string& answer : answers)
                    QtHelpers::queueDialogAnswer(qt(answer));
                runIoController(index, io);
                createDataControllers(index);
                checkStreamsAfterRun(index);
                return answers.size();
            }
            // The generic panel computes when its button is pressed, which the user would do only after
            // the panel is there: signals a subclass connected in init() see the compute.
            auto* generic = dynamic_cast<DefaultAlgorithmController*>(controller);
            if (generic)
            {
                m_state.print("  generic panel, flags " + std::string(generic->firstFlag() ? "true" : "false") + " " +
                              (generic->secondFlag() ? "true" : "false"));
                run.extra["genericPanelFlags"] = QJsonArray{generic->firstFlag(), generic->secondFlag()};
            }
            if (generic && !generic->isComputeButtonHidden())
            {
                run.computedByHost = true;
                if (!computing(index, "compute", [&] { generic->pressCompute(); }))
                    return 0;
            }
        }
        else
        {
            run.computedByHost = true;
            if (!computing(index, "compute", [&] { algorithm->compute(); }))
                return 0;
            if (!m_state.guarded(index, "takeOutput",
                                 [&] { m_state.window->dataModel().add(algorithm->takeOutput()); }))
                return 0;
        }

        createDataControllers(index);
        checkStreamsAfterRun(index);
        return 0;
    }

    // Calls run() of an IO controller. Its choosers and message boxes are modal: nobody would answer them in
    // a scripted job, so each one is recorded with its texts and closed unanswered (a box by its OK button,
    // a chooser as cancelled). A message box during run() tells of a load that failed, so it fails the run.
    void JobSteps::runIoController(int index, IoController* controller)
    {
        SessionState::RunRecord& run = m_state.runs[index - 1];
        QJsonArray modals;
        QTimer closer;
        QObject::connect(
            &closer, &QTimer::timeout,
            [&]
            {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* box = qobject_cast<QMessageBox*>(modal))
                {
                    modals.append(
                        QJsonObject{{"kind", "message"}, {"title", box->windowTitle()}, {"text", box->text()}});
                    m_state.failRun(index, m_state.runName(index) + ": message box \"" +
                                               box->windowTitle().toStdString() + "\": " + box->text().toStdString());
                    box->done(QMessageBox::Ok);
                }
                else if (auto* dialog = qobject_cast<QDialog*>(modal))
                {
                    modals.append(QJsonObject{{"kind", "dialog"}, {"title", dialog->windowTitle()}, {"text", ""}});
                    m_state.print("  dialog \"" + dialog->windowTitle().toStdString() + "\" closed unanswered");
                    dialog->reject();
                }
            });
        closer.start(20);
        const size_t errorsBefore = m_errors.errorsOf(index).count;
        // The controller closes its algorithm (and with it itself) once control is back in the event loop;
        // it is still alive here.
        const bool ran = computing(index, "run", [&] { controller->run(); });
        closer.stop();
        if (!modals.isEmpty())
            run.extra["modals"] = modals;
        // A failed compute the controller did not tell of (its message box names a file; a stream source has
        // none) is told here. Backing out of a chooser computes nothing and leaves the first status: that is
        // not a failure, unlike a compute that logged an error or holds a stream that did not open or start.
        Algorithm* algorithm = m_state.liveAlgorithm(run);
        if (!ran || !run.ok || !algorithm ||
            (algorithm->status() == Algorithm::Success && !m_computeErrors.count(index)))
            return;
        auto* streaming = dynamic_cast<StreamAlgorithmBase*>(algorithm);
        if (algorithm->status() != run.statusAtCreation || m_errors.errorsOf(index).count > errorsBefore ||
            (streaming && streaming->stream()))
            checkStatus(index, *algorithm);
    }

    // The data controllers that fit the run's outputs, as the host offers them when the user selects them.
    void JobSteps::createDataControllers(int index)
    {
        SessionState::RunRecord& run = m_state.runs[index - 1];
        if (run.outputs.empty())
            return;
        DataList data;
        for (Data* item : run.outputs)
            data.add(item);
        for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
        {
            std::vector<std::string> names;
            if (!m_state.guarded(index, "data controller test",
                                 [&] { names = factory->compatibleDataControllers(data); }))
                return;
            for (const std::string& name : names)
            {
                for (const auto& creator : factory->dataControllerCreators())
                {
                    DataController* made = nullptr;
                    if (!m_state.guarded(index, "data controller creation", [&] { creator(data, name, &made); }))
                        return;
                    if (!made)
                        continue;
                    DataController* placed = m_state.window->addDataController(std::unique_ptr<DataController>(made));
                    run.dataControllers.push_back(placed);
                    run.dataControllerNames.push_back(name);
                    if (!m_state.guarded(index, "data controller init", [&] { placed->init(); }))
                        return;
                    // Untitled, it is titled by the last part of its name, a menu path ("Stream;Stream Controls").
                    dock(placed, placed->supportedLocations(),
                         placed->title().empty() ? name.substr(name.rfind(';') + 1) : placed->title());
                    if (!m_state.guarded(index, "data controller visible data",
                                         [&] { placed->onVisibleDataChanged(data); }))
                        return;
                    break;
                }
            }
        }
    }

    // A run whose stream a later --start opens hands it over closed on purpose.
    bool JobSteps::startedLater(int index) const
    {
        for (const Step& step : m_state.options.steps)
            if (step.kind == Step::Kind::Start && step.run == index)
                return true;
        return false;
    }

    void JobSteps::checkStreamsAfterRun(int index)
    {
        if (startedLater(index))
            return;
        for (const auto& record : m_state.streams)
        {
            if (record->run != index)
                continue;
            const Stream::State state = record->stream->currentState();
            if (state != Stream::Open && state != Stream::Running)
                m_state.failRun(index, m_state.runName(index) + ": the stream \"" + record->stream->name() + "\" is " +
                                           Stream::stateToString(state) + " after its algorithm ran");
        }
    }

    void JobSteps::loadFile(int index, const std::string& path)
    {
        QFile file(qt(path));
        if (!file.open(QIODevice::ReadOnly))
            return m_state.failRun(
                index, m_state.runName(index) +
                           " failed: " + std::string(VeltranoFile::reasonText(VeltranoFile::LoadError::CannotRead)) +
                           ": " + file.errorString().toStdString());
        const QByteArray bytes = file.readAll();
        VeltranoFile::LoadError error = VeltranoFile::LoadError::None;
        std::vector<std::string> incomplete;
        std::optional<OwningDataList> items = VeltranoFile::load(
            ByteBufferView(bytes.constData(), static_cast<size_t>(bytes.size())), path, -1, &error, &incomplete);
        if (!items)
            return m_state.failRun(index,
                                   m_state.runName(index) + " failed: " + std::string(VeltranoFile::reasonText(error)));
        m_state.window->dataModel().add(std::move(*items));
        createDataControllers(index);
        // The frames that could be read are there to look at, but a recording without all of its frames is
        // not a successful load.
        for (const std::string& line : incomplete)
            m_state.failRun(index, m_state.runName(index) + " is incomplete: " + line);
    }

    // The Qt objects of run N's controller and data controllers; with N 0, those of every run, newest first.
    std::vector<std::pair<int, QObject*>> JobSteps::controllerObjects(int index)
    {
        std::vector<std::pair<int, QObject*>> out;
        for (int i = static_cast<int>(m_state.runs.size()); i >= 1; --i)
        {
            if (index != 0 && i != index)
                continue;
            const SessionState::RunRecord& run = m_state.runs[i - 1];
            if (auto* object = dynamic_cast<QObject*>(m_state.liveController(run)))
                out.emplace_back(i, object);
            for (auto it = run.dataControllers.rbegin(); it != run.dataControllers.rend(); ++it)
                out.emplace_back(i, *it);
        }
        return out;
    }

    // The object named `name` in run N's controllers (or the newest that has it); null when none has it.
    QObject* JobSteps::findObject(int index, const std::string& name, int* foundRun)
    {
        const QString wanted = qt(name);
        for (auto [run, root] : controllerObjects(index))
        {
            QObject* found = root->objectName() == wanted ? root : root->findChild<QObject*>(wanted);
            if (found)
            {
                if (foundRun)
                    *foundRun = run;
                return found;
            }
        }
        return nullptr;
    }

    std::string JobSteps::target(int index) const
    {
        return index == 0 ? std::string("any controller") : "the controllers of " + m_state.runName(index);
    }

    void JobSteps::setWidget(const Step& step)
    {
        int run = step.run;
        QObject* object = findObject(step.run, step.text, &run);
        const std::string what = "--ui " + step.text + "=" + step.value;
        auto failHere = [&](const std::string& why) { m_state.failRun(run, what + ": " + why); };
        if (!object)
            return failHere("no widget of that name in " + target(step.run));
        const QString value = qt(step.value);
        bool ok = true;
        // A control that edits a setting its run's algorithm declares (SettingBox names the key) takes what the
        // setting's declaration takes, as --set does, blanks included; its range and decimals then grow to hold
        // the value. Other controls (a row of what a panel shows of its stream) keep their own rules.
        const Algorithm* algorithm = run >= 1 && run <= static_cast<int>(m_state.runs.size())
                                         ? m_state.liveAlgorithm(m_state.runs[run - 1])
                                         : nullptr;
        const std::string key = SettingBox::key(*object);
        bool declared = false;
        Properties schema;
        if (algorithm && !key.empty() && !m_state.guarded(run, "checking " + step.text, [&] {
                algorithm->declaration(&schema);
                declared = SettingBox::declares(schema, key);
            }))
            return;
        if (declared)
        {
            const JobValueCheck::Declaration declaration = [algorithm](const Properties& record) {
                Properties schema;
                algorithm->declarationFor(record, &schema);
                return std::optional<Properties>(std::move(schema));
            };
            std::optional<std::string> refused;
            if (!m_state.guarded(run, "checking " + step.text,
                                 [&] { refused = JobValueCheck::controlRefusal(*object, step.value, {}, declaration); }))
                return;
            if (refused)
                return m_state.failUsage(what + ": " + *refused);
        }
        // A number or a flag with blanks around it is refused, as --set refuses it: nothing is trimmed silently.
        const bool numberOrFlag = qobject_cast<QSpinBox*>(object) || qobject_cast<QDoubleSpinBox*>(object) ||
                                  qobject_cast<QCheckBox*>(object);
        if (!declared && numberOrFlag && value.trimmed() != value)
            return m_state.failUsage(what + ": \"" + step.value + "\" has blanks around it");
        if (auto* edit = qobject_cast<QLineEdit*>(object))
        {
            edit->setText(value);
            // What a user's typing ends with.
            Q_EMIT edit->editingFinished();
            // The generic editor of settings undoes text its parameter does not take and says why.
            for (QObject* above = edit->parent(); above; above = above->parent())
                if (auto* editor = dynamic_cast<PropertiesWidget*>(above))
                {
                    if (const std::string refused = editor->refusal(); !refused.empty())
                        return m_state.failUsage(what + ": " + refused);
                    break;
                }
        }
        // A spin box clamps what it is given (NaN to its maximum): a value it would change is refused instead.
        else if (auto* spin = qobject_cast<QSpinBox*>(object))
        {
            int number = 0;
            ok = Properties::fromValue(Properties::Value(step.value), number);
            if (declared && ok)
                SettingBox::hold(spin, number);
            if (!ok || number < spin->minimum() || number > spin->maximum())
                return m_state.failUsage(what + ": the spin box \"" + step.text + "\" takes a whole number from " +
                                         std::to_string(spin->minimum()) + " to " + std::to_string(spin->maximum()) +
                                         ", not \"" + step.value + "\"");
            spin->setValue(number);
        }
        else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(object))
        {
            double number = 0.0;
            ok = Properties::fromValue(Properties::Value(step.value), number);
            if (declared && ok)
                SettingBox::hold(dspin, number);
            // The box keeps its number of decimals: a value it would round is not the value typed.
            if (ok && std::isfinite(number) &&
                QString::number(number, 'f', dspin->decimals()).toDouble() != number)
                return m_state.failUsage(what + ": the spin box \"" + step.text + "\" shows " +
                                         std::to_string(dspin->decimals()) + " decimal(s) and would make \"" +
                                         step.value + "\" " +
                                         QString::number(number, 'f', dspin->decimals()).toStdString());
            if (!ok || !std::isfinite(number) || number < dspin->minimum() || number > dspin->maximum())
                return m_state.failUsage(what + ": the spin box \"" + step.text + "\" takes a number from " +
                                         QString::number(dspin->minimum(), 'f', dspin->decimals()).toStdString() +
                                         " to " +
                                         QString::number(dspin->maximum(), 'f', dspin->decimals()).toStdString() +
                                         ", not \"" + step.value + "\"");
            dspin->setValue(number);
        }
        else if (auto* check = qobject_cast<QCheckBox*>(object))
        {
            const std::optional<bool> flag = ValueText::flag(step.value);
            ok = flag.has_value();
            if (ok)
                check->setChecked(*flag);
        }
        else if (auto* radio = qobject_cast<QRadioButton*>(object))
        {
            // Chosen, never unchosen: a button of a group is left by choosing another.
            if (step.value != "true")
                return m_state.failUsage(what + ": the radio button \"" + step.text + "\" is chosen with true, not \"" +
                                         step.value + "\"");
            radio->setChecked(true);
        }
        else if (auto* combo = qobject_cast<QComboBox*>(object))
        {
            // By its label, or by the key its setting holds for it, however the setting's declaration lets it
            // be spelled (the item of "1.0" is the item of the key 1).
            int item = combo->findText(value);
            if (item < 0 && declared)
                if (const std::optional<std::string> choice = SettingBox::choiceKey(*combo, step.value, schema))
                    item = combo->findData(qt(*choice));
            if (item < 0 && declared)
                item = combo->findData(value);
            // A combo box a user can type into takes the text as typed (its setting has judged it above).
            if (item < 0 && combo->isEditable())
                combo->setCurrentText(value);
            else if (item < 0)
                return m_state.failUsage(what + ": the combo box has no item \"" + step.value + "\"");
            else
                combo->setCurrentIndex(item);
        }
        else
            return failHere("\"" + step.text + "\" is a " + object->metaObject()->className() +
                            ", not a line edit, spin box, check box, radio button or combo box");
        if (!ok)
            m_state.failUsage(what + ": \"" + step.value + "\" is not a value for the " +
                              object->metaObject()->className() + " (it takes true or false)");
    }

    void JobSteps::press(const Step& step)
    {
        int run = step.run;
        QObject* object = findObject(step.run, step.text, &run);
        const std::string what = "--press " + step.text;
        auto* button = qobject_cast<QAbstractButton*>(object);
        if (!button)
            return m_state.failRun(run, what + ": no push button of that name in " + target(step.run));
        std::vector<const QObject*> roots;
        for (auto [owner, root] : controllerObjects(run))
            roots.push_back(root);
        if (isQtInternal(button, roots))
            return m_state.failUsage(what + ": \"" + step.text +
                                     "\" is a button of Qt's own, not of the controller's panel");
        // What the click hands to the data model belongs to the run whose panel was pressed, and so does what it
        // logs as an error (a panel's button computes). A throwing slot behind the button ends here, not in Qt's
        // event handling.
        m_state.currentRun = run;
        computing(run, "pressing " + step.text, [&] { button->click(); });
        m_state.currentRun = 0;
    }

    // Queues the slot (or Q_INVOKABLE) without arguments on the GUI thread; false when no controller of
    // the run has one of that name.
    // A timed call runs at once (it comes from the loop already), so that what it adds is counted to its run.
    bool JobSteps::invoke(int index, const std::string& slot, const std::string& what, Qt::ConnectionType type)
    {
        const QByteArray name = QByteArray::fromStdString(slot);
        std::string qtClass;
        for (const std::pair<int, QObject*>& controller : controllerObjects(index))
        {
            // Named variables, not a structured binding: the slot's call below captures them.
            const int run = controller.first;
            QObject* const object = controller.second;
            const QMetaObject* meta = object->metaObject();
            // The most derived declaration first.
            for (int m = meta->methodCount() - 1; m >= 0; --m)
            {
                const QMetaMethod method = meta->method(m);
                if (method.name() == name && method.parameterCount() == 0 &&
                    (method.methodType() == QMetaMethod::Slot || method.methodType() == QMetaMethod::Method))
                {
                    if (const QMetaObject* owner = declaringClass(meta, m); isQtClass(owner))
                    {
                        if (qtClass.empty())
                            qtClass = owner->className();
                        continue;
                    }
                    // A slot of the run's panel computes as a press of its button does: what it logs as an
                    // error is the run's.
                    if (type == Qt::DirectConnection)
                        computing(run, what, [&] { method.invoke(object, Qt::DirectConnection); });
                    else
                        method.invoke(object, type);
                    m_invokedRun = run;
                    return true;
                }
            }
        }
        if (!qtClass.empty())
            m_state.failUsage(what + ": \"" + slot + "\" is a slot of " + qtClass +
                              ", not of the controller: only the controller's own slots and invokables can be called");
        else
            m_state.failRun(index, what + ": no slot \"" + slot + "\" in " + target(index));
        return false;
    }

    bool JobSteps::computing(int index, const std::string& what, const std::function<void()>& step)
    {
        const size_t start = m_errors.sequence();
        const bool ran = m_state.guarded(index, what, step);
        // What the run's objects logged meanwhile, on this thread or their own (a stream the compute made and
        // waited for), is the compute's.
        const ErrorLog::Errors errors = m_errors.errorsOf(index);
        if (errors.sequence > start)
            m_computeErrors[index] = errors.last;
        return ran;
    }

    bool JobSteps::checkStatus(int index, const Algorithm& algorithm)
    {
        const int status = algorithm.status();
        const auto logged = m_computeErrors.find(index);
        if (status == Algorithm::Success && logged == m_computeErrors.end())
            return true;
        // A compute that says it succeeded but logged an error has not done what it was asked.
        if (status == Algorithm::Success)
        {
            m_state.failRun(index, m_state.runName(index) + " failed: its compute logged an error: " + logged->second);
            return false;
        }
        std::string error = m_errors.errorsOf(index).last;
        if (error.empty() && logged != m_computeErrors.end())
            error = logged->second;
        m_state.failRun(index, m_state.runName(index) + " failed: its algorithm ended with status " +
                                   std::to_string(status) + (error.empty() ? " and logged no error" : ": " + error));
        return false;
    }

    void JobSteps::checkStatuses()
    {
        // A job a usage error ended did not get to what its algorithms were to do.
        if (m_state.usageFailed)
            return;
        for (const SessionState::RunRecord& run : m_state.runs)
        {
            if (!run.ok || run.kind != Step::Kind::Run)
                continue;
            const Algorithm* algorithm = m_state.liveAlgorithm(run);
            // An algorithm its controller closed after a compute that logged an error has failed all the same.
            const auto logged = m_computeErrors.find(run.index);
            if (!algorithm && logged != m_computeErrors.end())
                m_state.failRun(run.index,
                                m_state.runName(run.index) + " failed: its compute logged an error: " + logged->second);
            if (!algorithm)
                continue;
            // A stream algorithm's panel computes it before it takes its stream. Otherwise a status still at its
            // first value with no compute by the host means no compute at all, no outcome yet. An error counted to
            // the run is no sign of a compute: its writers and streams log for it too (a save held on a full disk
            // and written later), and a panel's refusal the host asked for (a recorder refusing to start on
            // settings its compute would fail) is a compute's error already.
            const auto* streaming = dynamic_cast<const StreamAlgorithmBase*>(algorithm);
            const bool outcome = run.computedByHost || m_computeErrors.count(run.index) ||
                                 algorithm->status() != run.statusAtCreation ||
                                 (streaming && streaming->isOutputTaken());
            if (outcome)
                checkStatus(run.index, *algorithm);
        }
        // A client whose server never answered, or a server that could not listen, leaves a quiet stream behind
        // rather than a failed compute (a panel connects it, or a controller opens it later): its run has failed
        // all the same, unless it already failed for its own reason.
        for (const auto& record : m_state.streams)
        {
            const auto* link = dynamic_cast<const PeerLink*>(record->stream);
            if (!link || record->run < 1 || record->run > static_cast<int>(m_state.runs.size()) ||
                !m_state.runs[record->run - 1].ok)
                continue;
            const std::string failure = link->linkFailure();
            if (!failure.empty())
                m_state.failRun(record->run, m_state.runName(record->run) + ": the link of the stream \"" +
                                                 record->stream->name() + "\" failed: " + failure);
        }
        // So does a tool that keeps its link itself (a latency client whose server never answered).
        for (const SessionState::RunRecord& run : m_state.runs)
        {
            const auto* link = run.ok ? dynamic_cast<const PeerLink*>(m_state.liveAlgorithm(run)) : nullptr;
            const std::string failure = link ? link->linkFailure() : std::string();
            if (!failure.empty())
                m_state.failRun(run.index, m_state.runName(run.index) + ": its link failed: " + failure);
        }
    }

    void JobSteps::dock(QWidget* panel, const std::vector<int>& locations, const std::string& title)
    {
        if (std::any_of(locations.begin(), locations.end(),
                        [](int location) { return location >= 1 && location <= 3; }))
            m_state.window->dockPanel(panel, title);
    }

    bool JobSteps::hasStream(int index) const
    {
        if (index < 1 || index > static_cast<int>(m_state.runs.size()))
            return false;
        for (Data* item : m_state.runs[index - 1].outputs)
            if (dynamic_cast<Stream*>(item))
                return true;
        return false;
    }

    bool JobSteps::timedSlotOf(int index) const
    {
        for (const JobOptions::TimedCall& call : m_state.options.timedCalls)
            if (call.run == index)
                return true;
        return false;
    }

    void JobSteps::startStream(int index)
    {
        const std::string prefix = m_state.runName(index) + ": --start";
        auto streamOf = [&]() -> Stream*
        {
            for (Data* item : m_state.runs[index - 1].outputs)
                if (auto* stream = dynamic_cast<Stream*>(item))
                    return stream;
            return nullptr;
        };
        // A signal that cuts a wait short is no failure of the run: the job's end closes what is half open.
        if (!runEventsUntil(m_state, [&] { return streamOf() != nullptr; }, kStreamAppearMs))
        {
            if (!m_state.endSignal())
                m_state.failRun(index, prefix + ": the run handed no stream to the data model within " +
                                           std::to_string(kStreamAppearMs / 1000) + " s");
            return;
        }
        Stream* stream = streamOf();
        auto await = [&](const char* step, std::shared_future<bool> future)
        {
            const bool ready = runEventsUntil(
                m_state, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                kStreamStepMs);
            if (!ready && !m_state.endSignal())
            {
                m_state.failRun(index, prefix + ": " + step + " of the stream \"" + stream->name() +
                                           "\" did not end within " + std::to_string(kStreamStepMs / 1000) + " s");
                return false;
            }
            return ready;
        };
        std::shared_future<bool> opening;
        if (!m_state.guarded(index, "opening the stream", [&] { opening = stream->openAsync(); }) ||
            !await("opening", opening))
            return;
        std::shared_future<bool> starting;
        if (!m_state.guarded(index, "starting the stream", [&] { starting = stream->startAsync(); }) ||
            !await("starting", starting))
            return;
        if (stream->currentState() != Stream::Running)
            m_state.failRun(index, prefix + ": the stream \"" + stream->name() + "\" is " +
                                       Stream::stateToString(stream->currentState()) + ", not Running");
    }

    void JobSteps::waitForFrames(const Step& step)
    {
        const std::string what = "--wait-frames " + std::to_string(step.run) + ":" + std::to_string(step.count);
        // The counters, not the records: a stream that leaves the data model meanwhile takes its record along.
        std::vector<std::shared_ptr<std::atomic<uint64_t>>> counters;
        for (const auto& record : m_state.streams)
            if (record->run == step.run)
                counters.push_back(record->frames);
        if (counters.empty())
            return m_state.failRun(step.run, m_state.runName(step.run) + ": " + what + ": the run has no stream");
        auto delivered = [&counters] {
            uint64_t sum = 0;
            for (const auto& frames : counters)
                sum += frames->load(std::memory_order_relaxed);
            return sum;
        };
        const uint64_t before = delivered();
        if (runEventsUntil(m_state, [&] { return delivered() - before >= step.count; }, kFramesWaitMs) ||
            m_state.endSignal())
            return;
        m_state.failRun(step.run, m_state.runName(step.run) + ": " + what + ": its streams delivered " +
                                      std::to_string(delivered() - before) + " frames in " +
                                      std::to_string(kFramesWaitMs / 1000) + " s");
    }

    void JobSteps::run()
    {
        // Every run's values first: a refused one ends the job before an earlier run acts on the others.
        if (const std::optional<std::string> refused = JobValueCheck::firstRefusal(m_state.options))
            return m_state.failUsage(*refused);
        int index = 0;
        // After a usage error the job ends: what follows may build on the step that was refused. After a signal
        // it ends as well, with what the steps so far made (a recording under way, say) ending as at the job's
        // end.
        for (size_t i = 0; i < m_state.options.steps.size() && !m_state.usageFailed && !m_state.endSignal(); ++i)
        {
            const Step& step = m_state.options.steps[i];
            switch (step.kind)
            {
            case Step::Kind::Run:
            case Step::Kind::Load:
            {
                ++index;
                SessionState::RunRecord record;
                record.index = index;
                record.kind = step.kind;
                record.id = step.text;
                m_state.addRun(std::move(record));
                m_state.currentRun = index;
                m_errors.own(m_state.runOwner(index), index);
                // What the algorithm and its panel make while the run is set up logs for the run.
                LogOwner::Scope scope(m_state.runOwner(index));
                if (step.kind == Step::Kind::Run)
                {
                    std::vector<std::string> answers;
                    for (size_t j = i + 1;
                         j < m_state.options.steps.size() && m_state.options.steps[j].kind == Step::Kind::Open; ++j)
                        answers.push_back(m_state.options.steps[j].text);
                    // Answers the run's IO controller took are not queued again.
                    i += runAlgorithm(index, step, answers);
                }
                else
                    loadFile(index, step.text);
                m_state.currentRun = 0;
                m_state.print("Run " + std::to_string(index) + " " + step.text +
                              (m_state.runs[index - 1].ok ? ": done" : ": failed"));
                break;
            }
            case Step::Kind::Open:
                QtHelpers::queueDialogAnswer(qt(step.text));
                break;
            case Step::Kind::Start:
                if (hasStream(step.run) || !timedSlotOf(step.run))
                    startStream(step.run);
                else
                    m_deferredStarts.push_back(step.run);
                break;
            case Step::Kind::Ui:
                setWidget(step);
                break;
            case Step::Kind::Press:
                press(step);
                break;
            case Step::Kind::Invoke:
                // Queued, then run at once: the next step sees its effect.
                if (invoke(step.run, step.text, "--invoke " + step.text))
                {
                    m_state.currentRun = m_invokedRun;
                    computing(m_invokedRun, "--invoke " + step.text, [] { QCoreApplication::sendPostedEvents(); });
                    m_state.currentRun = 0;
                }
                break;
            case Step::Kind::Wait:
                runEventsFor(m_state, step.seconds);
                break;
            case Step::Kind::Frames:
                waitForFrames(step);
                break;
            }
        }
    }
} // namespace Veltrano
