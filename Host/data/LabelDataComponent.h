// LabelDataComponent: the labels of a label map (modality 8): for each label value found in the images, a
// name, a colour and whether it is shown. detectLabels() fills it from an image set; assign() copies another
// component and announces a real change on signalChanged, on the calling thread. GUI thread only.
#pragma once

#include "Host/data/DataComponent.h"
#include "Stream/core/Signal.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Veltrano
{
    class SharedImageSet;

    class LabelDataComponent : public DataComponent<LabelDataComponent>
    {
    public:
        struct Label
        {
            int value = 0;
            std::string name;
            // Red, green, blue and opacity, each 0 to 1.
            Eigen::Vector4f color = Eigen::Vector4f::Ones();
            bool visible = true;

            bool operator==(const Label& o) const
            {
                return value == o.value && name == o.name && color == o.color && visible == o.visible;
            }
        };

        LabelDataComponent() = default;
        LabelDataComponent(const LabelDataComponent& other);
        LabelDataComponent& operator=(const LabelDataComponent& other);
        ~LabelDataComponent() override;

        std::string id() const override { return "LabelDataComponent"; }

        bool assign(const DataComponentBase& other) override;
        bool equals(const DataComponentBase& other) const override;
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;

        // Adds a label for every non-zero value of the set's images (memory form, first channel) that has none
        // yet, named "Label <value>" with a colour of its own. Labels already present keep their names.
        // Announces a change when a label was added. Images of a floating-point type are rounded.
        void detectLabels(const SharedImageSet& set);

        // In ascending value order.
        const std::vector<Label>& labels() const { return m_labels; }
        // Replaces the labels (sorted by value); announces a real change.
        void setLabels(std::vector<Label> labels);
        // Renames the label of that value; false when there is none.
        bool setLabelName(int value, const std::string& name);

        SignalImpl<false> signalChanged;

    private:
        std::vector<Label> m_labels;
    };
}
