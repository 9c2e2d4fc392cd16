/*
 * Runs the camera settings window: a form built from the stream's configuration, with Apply and
 * Reset below it. An edit sends just the changed parameter through tryApplySettings, Apply sends
 * the whole form through forceApplySettings, and both lay the camera's answer over the form.
 * Changes the stream announces itself reload the form from its configuration. The handlers share
 * m_updating, which keeps values written into the form from being taken for user edits. A set of
 * device names shared by all windows limits each name to one working form.
 */
#include "Stream/video/VideoCameraStreamPropertiesInspectorController.h"

#include "Host/gui/widget/PropertiesWidget.h"
#include "Stream/video/VideoCameraStream.h"
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"

#include <QAbstractSpinBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QThread>

namespace Veltrano
{
    // Device names that have a working form. It has no lock: widgets are created and destroyed on
    // the GUI thread, and only the constructor and destructor touch it.
    std::unordered_set<std::string> VideoCameraStreamPropertiesInspectorController::m_openWindows;

    namespace
    {
        // Writes every value of `from` into `into` at the same place, sub-records matched by name (made when
        // missing).
        void overlay(Properties& into, const Properties& from)
        {
            for (const std::string& key : from.params())
            {
                const Properties::Value* value = from.value(key);
                if (!value)
                    continue;
                // A parameter already in the target keeps its own default and takes just the new
                // value; one that is new brings its default along.
                if (into.hasParam(key))
                    into.setValue(key, *value, into.defaultValue(key));
                else
                    into.setValue(key, *value, from.defaultValue(key));
            }
            for (const Properties* sub : from.subProperties())
            {
                if (Properties* target = into.subProperties(sub->name(), true))
                    overlay(*target, *sub);
            }
        }
    } // namespace

    VideoCameraStreamPropertiesInspectorController::VideoCameraStreamPropertiesInspectorController(
        VideoCameraStreamPropertiesInspector* inspector)
        : QDialog(nullptr), AlgorithmController(inspector)
    {
        const QPixmap logo(QStringLiteral(":/Logo.ico"));
        if (!logo.isNull())
            setWindowIcon(QIcon(logo));
        setWindowTitle(tr("Camera Property Settings"));

        auto* layout = new QGridLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        m_scrollArea = new QScrollArea(this);
        m_scrollArea->setMinimumSize(320, 480);
        m_scrollArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        m_scrollArea->setWidgetResizable(true);
        layout->addWidget(m_scrollArea, 0, 0, 1, 2);
        auto* apply = new QPushButton(tr("Apply"), this);
        auto* reset = new QPushButton(tr("Reset"), this);
        layout->addWidget(apply, 1, 0);
        layout->addWidget(reset, 1, 1);
        connect(apply, &QPushButton::clicked, this, &VideoCameraStreamPropertiesInspectorController::onButtonApplyClicked);
        connect(reset, &QPushButton::clicked, this, &VideoCameraStreamPropertiesInspectorController::onButtonResetClicked);
        connect(this, &QDialog::finished, this, &VideoCameraStreamPropertiesInspectorController::onFinished);

        // Null when there is no inspector or its data is no camera stream. The window then shows a
        // message in place of the form, and since the buttons are already connected, their
        // handlers test for null.
        m_stream = inspector ? dynamic_cast<VideoCameraStream*>(inspector->data()) : nullptr;
        if (!m_stream)
        {
            m_scrollArea->setWidget(new QLabel(QStringLiteral("No matching Settings Controller found")));
            return;
        }

        const std::string key = m_stream->deviceInfo().name;
        // A second window for the same name gets a message and no form. It returns before taking
        // the key, so closing it leaves the first window's entry in place.
        if (m_openWindows.count(key))
        {
            m_scrollArea->setWidget(new QLabel(
                QStringLiteral("There is already a Settings Window open for this device!\nPlease use the other one!")));
            return;
        }
        m_openWindows.insert(key);
        m_ownedKey = key;
        // Tells the destructor that the entry is this window's to remove.
        m_ownsKey = true;
        setWindowTitle(tr("Camera Property Settings (%1)").arg(QString::fromStdString(key)));

        QWidget* form = createSettingsWidget();
        // After setWidget, which turns the filling on.
        m_scrollArea->setWidget(form);
        form->setAutoFillBackground(false);
        form->setBackgroundRole(QPalette::NoRole);
        // A remote camera announces its server's answer on a thread of its own: the form is reloaded on the GUI
        // thread, and not at all when the window has gone meanwhile.
        m_stream->signalParametersChanged.connect(this, [this] {
            // The direct call matters during an apply: an announcement made on the GUI thread
            // meanwhile finds m_updating set and is dropped, as the answer is about to be shown
            // anyway. A queued call runs after the handler has returned, so it does reload the
            // form.
            if (QThread::currentThread() == thread())
                onStreamParamsChanged();
            else
                QMetaObject::invokeMethod(this, [this] { onStreamParamsChanged(); }, Qt::QueuedConnection);
        });
    }

    VideoCameraStreamPropertiesInspectorController::~VideoCameraStreamPropertiesInspectorController()
    {
        // The stream's signal must not reach a half-destroyed window.
        disconnectAll();
        if (m_ownsKey)
            m_openWindows.erase(m_ownedKey);
    }

    QWidget* VideoCameraStreamPropertiesInspectorController::createSettingsWidget()
    {
        m_currentSettings.clear();
        m_stream->configuration(&m_currentSettings);
        // The values Reset goes back to. They are taken once, when the form is built; later edits,
        // applies and announcements change m_currentSettings but not this copy.
        m_initialSettings = m_currentSettings;

        m_settingsWidget = new PropertiesWidget();
        m_settingsWidget->updateControls(m_currentSettings);
        // A spin box then reports a typed number when editing ends, not at each key. Otherwise
        // typing 250 could send 2, 25 and 250 to the camera in turn.
        for (QAbstractSpinBox* box : m_settingsWidget->findChildren<QAbstractSpinBox*>())
            box->setKeyboardTracking(false);
        // The expanding spacer takes the spare height, so the controls stay together at the top.
        m_settingsWidget->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
        m_settingsWidget->signalParameterChanged.connect(
            this, [this](const std::string& name) { onParameterChanged(QString::fromStdString(name)); });
        return m_settingsWidget;
    }

    void VideoCameraStreamPropertiesInspectorController::showValues(const Properties& record)
    {
        // Starts from what the form shows, so a partial record changes just the values it names.
        // The empty answer of the base camera stream leaves the form as it is.
        Properties shown = m_settingsWidget->values();
        overlay(shown, record);
        m_settingsWidget->updateControls(shown);
    }

    void VideoCameraStreamPropertiesInspectorController::init()
    {
        show();
    }

    void VideoCameraStreamPropertiesInspectorController::updateWidget() {}

    QSize VideoCameraStreamPropertiesInspectorController::sizeHint() const
    {
        return QSize(400, 640);
    }

    QSize VideoCameraStreamPropertiesInspectorController::minimumSizeHint() const
    {
        return QSize(400, 480);
    }

    std::vector<int> VideoCameraStreamPropertiesInspectorController::supportedLocations() const
    {
        return {0};
    }

    int VideoCameraStreamPropertiesInspectorController::preferredLocation() const
    {
        return 0;
    }

    void VideoCameraStreamPropertiesInspectorController::onFinished(int)
    {
        closeAlgorithm(false);
    }

    void VideoCameraStreamPropertiesInspectorController::onParameterChanged(const QString& qname)
    {
        // Writing values into the controls can raise this same signal; without the flag the
        // camera's answer would be sent back to it as a new edit.
        if (m_updating || !m_stream || !m_settingsWidget)
            return;
        const std::string name = qname.toStdString();
        const Properties values = m_settingsWidget->values();

        // Only the changed parameter, as text under its full name; a name with a path is looked up in the
        // sub-records at that path, the first that has it.
        Properties change;
        std::string text;
        // Split at the last slash: "A/B/C" is looked up as parameter "C" in the records at path
        // "A/B". A name without a slash belongs to the top record.
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos)
        {
            if (values.param(name, text))
                change.setParam(name, text);
        }
        else
        {
            const std::string leaf = name.substr(slash + 1);
            for (const Properties* record : values.subPropertiesAll(name.substr(0, slash)))
            {
                if (record->param(leaf, text))
                {
                    change.setParam(name, text);
                    break;
                }
            }
        }

        // Set before the camera is asked, not just before the form is written, so that it also
        // covers an announcement the camera makes during the call.
        m_updating = true;
        const Properties answer = m_stream->tryApplySettings(&change);
        showValues(answer);
        m_updating = false;
    }

    void VideoCameraStreamPropertiesInspectorController::onButtonApplyClicked()
    {
        if (!m_stream || !m_settingsWidget)
            return;
        m_updating = true;
        m_currentSettings.clear();
        m_currentSettings = m_settingsWidget->values();
        // The whole form goes out, not only what changed. The answer is then laid over it, so a
        // value the camera reports differently replaces the one entered.
        const Properties answer = m_stream->forceApplySettings(&m_currentSettings);
        showValues(answer);
        m_updating = false;
    }

    void VideoCameraStreamPropertiesInspectorController::onButtonResetClicked()
    {
        if (!m_stream || !m_settingsWidget)
            return;
        // Covers only the filling of the form; otherwise each restored control could send its own
        // change ahead of the complete record below.
        m_updating = true;
        showValues(m_initialSettings);
        m_updating = false;
        // Not under the flag: a camera that announces the applied values gets them reloaded into the form.
        m_stream->forceApplySettings(&m_initialSettings);
    }

    void VideoCameraStreamPropertiesInspectorController::onButtonLoadClicked() {}

    void VideoCameraStreamPropertiesInspectorController::onButtonSaveClicked() {}

    void VideoCameraStreamPropertiesInspectorController::onStreamParamsChanged()
    {
        if (m_updating || !m_stream || !m_settingsWidget)
            return;
        m_updating = true;
        // Read into an emptied record, so nothing from the previous reading remains. The form then
        // takes this record as it is, without the overlay used for answers, because a
        // configuration is complete where an answer may be partial.
        m_currentSettings.clear();
        m_stream->configuration(&m_currentSettings);
        m_settingsWidget->updateControls(m_currentSettings);
        m_updating = false;
    }
} // namespace Veltrano
