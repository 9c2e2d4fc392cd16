// DeviceWidget: the editor of one simulated tracking device (FakeTrackingStream::Device) in the simulated
// tracking stream's panel: a group box titled with the device's kind holding one row per device key, "Speed"
// first. The kinds' editors add their rows in their constructors; each row's boxes take their range from what the
// stream declares for the kind's key (with a stream or without), and every box is bound to that setting
// ("Devices/<kind>/<key>", a vector row's boxes each to its element) for the job language. configure() shows a device record's values as they are (a box
// grows to hold one beyond its range) without announcing them, configuration() writes every row's key in row
// order, and any edit of a value emits deviceChanged with the instrument id, for the panel to write the value that
// changed (changes()) into the stream.
// GUI thread only.
#pragma once

#include "Host/config/Configurable.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QDoubleSpinBox;
class QFormLayout;

namespace Veltrano
{
    class FakeTrackingStream;
    class Vec3Widget;

    class DeviceWidget : public QWidget, public Configurable
    {
        Q_OBJECT

    public:
        DeviceWidget(FakeTrackingStream* stream, const QString& title, QWidget* parent = nullptr);
        ~DeviceWidget() override;

        // Sets the rows whose keys the record holds, silently. Null does nothing.
        void configure(const Properties* record) override;
        // Writes every row's key, in row order (no name, no active flag). Null does nothing.
        void configuration(Properties* record) const override;
        // Writes the key of the row whose value changed last, as configuration() writes it; nothing before any
        // change. Null does nothing.
        void changes(Properties* record) const;

        void setId(const std::string& id) { m_id = id; }
        const std::string& id() const { return m_id; }
        FakeTrackingStream* stream() const { return m_stream; }
        QDoubleSpinBox* speedBox() const { return m_speedBox; }

        // Emits deviceChanged with the instrument id.
        void onDeviceChanged();

    signals:
        void deviceChanged(const QString& id);

    protected:
        // A row of a 3-vector, and a row of a number; both announce their changes.
        Vec3Widget* addVectorRow(const QString& label, const std::string& key);
        QDoubleSpinBox* addNumberRow(const QString& label, const std::string& key);

    private:
        struct Row
        {
            std::string key;
            std::variant<QDoubleSpinBox*, Vec3Widget*> widget;
        };

        QFormLayout* m_formLayout = nullptr;
        QDoubleSpinBox* m_speedBox = nullptr;
        // The setting's path in the stream's record.
        std::string path(const std::string& key) const;
        // Writes the row's key into the record.
        static void write(const Row& row, Properties& record);

        std::string m_id;
        // The device kind, the group's title.
        std::string m_kind;
        FakeTrackingStream* m_stream = nullptr;
        // The device kind's block of the stream's declaration, at its path ("Devices/<kind>").
        std::unique_ptr<Properties> m_declaration;
        std::vector<Row> m_rows;
        // The index of the row changed last; none before any change.
        std::optional<size_t> m_changed;
    };
}
