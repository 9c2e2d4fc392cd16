// LabelDataComponent: label detection over the memory form of the images, and the record form (one
// sub-record "Label" per label).
#include "Host/data/LabelDataComponent.h"

#include "Host/config/Properties.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace Veltrano
{
    namespace
    {
        // T must be the element type the image stores, because the raw memory is read as T without
        // any check. The set removes duplicates and gathers values across several calls.
        template <typename T>
        void collect(const MemImage& image, std::set<int>& values)
        {
            const auto* p = static_cast<const T*>(image.rawPointer());
            const ImageDescriptor d = image.descriptor();
            // A channel count below 1 is taken as 1; with 0, each step of the loop would read the
            // same element.
            const size_t channels = static_cast<size_t>(std::max(1, d.channels));
            const size_t n = d.numPixels();
            for (size_t i = 0; i < n; ++i)
            {
                // Channels lie next to each other, so with 3 channels pixel 2 is read at index 6.
                const double v = static_cast<double>(p[i * channels]);
                // NaN and infinity have no integer value and are left out. Halves round away from
                // zero: 2.5 becomes 3.
                if (std::isfinite(v))
                    values.insert(static_cast<int>(std::lround(v)));
            }
        }

        // Evenly spread hues, so that neighbouring labels stay apart.
        Eigen::Vector4f colorFor(int value)
        {
            // The fractional part of value * 0.618034 is scaled to the six sectors of the colour
            // wheel. Value 1 gives hue 3.708, value 2 gives 1.416, so neighbours land in different
            // sectors.
            const float hue = std::fmod(static_cast<float>(value) * 0.618034f, 1.0f) * 6.0f;
            // The ramp of the one channel that is neither full nor zero. For hue 3.708 it is 1 -
            // |1.708 - 1| = 0.292, which in sector 3 yields (0, 0.292, 1).
            const float x = 1.0f - std::fabs(std::fmod(hue, 2.0f) - 1.0f);
            const int sector = static_cast<int>(hue);
            Eigen::Vector4f rgb(0, 0, 0, 1);
            switch (sector)
            {
                case 0: rgb = {1, x, 0, 1}; break;
                case 1: rgb = {x, 1, 0, 1}; break;
                case 2: rgb = {0, 1, x, 1}; break;
                case 3: rgb = {0, x, 1, 1}; break;
                case 4: rgb = {x, 0, 1, 1}; break;
                default: rgb = {1, 0, x, 1}; break;
            }
            return rgb;
        }
    }

    // signalChanged is not copied, so the new component starts without the listeners of the
    // source.
    LabelDataComponent::LabelDataComponent(const LabelDataComponent& other)
        : DataComponent<LabelDataComponent>(other), m_labels(other.m_labels)
    {
    }

    LabelDataComponent& LabelDataComponent::operator=(const LabelDataComponent& other)
    {
        // Going through setLabels() makes an assignment of equal labels silent, and this object's
        // listeners stay connected.
        if (&other != this)
            setLabels(other.m_labels);
        return *this;
    }

    LabelDataComponent::~LabelDataComponent() = default;

    // A component of another type is refused and nothing changes. True means the types match, even
    // if the labels were already equal and no signal was sent.
    bool LabelDataComponent::assign(const DataComponentBase& other)
    {
        auto* o = dynamic_cast<const LabelDataComponent*>(&other);
        if (!o)
            return false;
        *this = *o;
        return true;
    }

    bool LabelDataComponent::equals(const DataComponentBase& other) const
    {
        auto* o = dynamic_cast<const LabelDataComponent*>(&other);
        // The element-by-element comparison works because setLabels() keeps both lists sorted by
        // value.
        return o && o->m_labels == m_labels;
    }

    void LabelDataComponent::configure(const Properties* record)
    {
        if (!record)
            return;
        // The labels a record gives replace the component's; a record without any keeps those there are.
        if (record->subPropertiesAll("Label").empty())
            return;
        std::vector<Label> labels;
        for (const Properties* sub : record->subProperties())
        {
            if (sub->name() != "Label")
                continue;
            Label label;
            sub->param("value", label.value);
            sub->param("name", label.name);
            // The record holds the colour as three doubles with the opacity apart; they are joined
            // into one four-part float vector below.
            Eigen::Vector3d rgb(1, 1, 1);
            double opacity = 1.0;
            sub->param("color", rgb);
            sub->param("opacity", opacity);
            label.color = Eigen::Vector4f(static_cast<float>(rgb.x()), static_cast<float>(rgb.y()),
                                          static_cast<float>(rgb.z()), static_cast<float>(opacity));
            sub->param("visible", label.visible);
            labels.push_back(label);
        }
        // Handing over the finished list at once gives at most one signal for the whole record.
        setLabels(std::move(labels));
    }

    void LabelDataComponent::configuration(Properties* record) const
    {
        if (!record)
            return;
        for (const Label& label : m_labels)
        {
            Properties* sub = record->addSubProperties("Label");
            sub->setParam("value", label.value);
            sub->setParam("name", label.name);
            // The colour is split the way configure() reads it back: red, green and blue here,
            // opacity under its own name.
            sub->setParam("color", Eigen::Vector3d(label.color.x(), label.color.y(), label.color.z()));
            sub->setParam("opacity", static_cast<double>(label.color.w()));
            sub->setParam("visible", label.visible);
        }
    }

    void LabelDataComponent::detectLabels(const SharedImageSet& set)
    {
        // Values are gathered over all images first, so one that occurs in several images yields
        // one label.
        std::set<int> values;
        for (const auto& image : set.images())
        {
            // Null images and images that give no memory form are skipped.
            std::shared_ptr<MemImage> mem = image ? image->sharedMem() : nullptr;
            if (!mem)
                continue;
            // The stored pixel type selects the T that collect() reads the memory as; types not
            // listed contribute no values.
            switch (mem->descriptor().pixelType)
            {
                case PixelType::Byte: collect<char>(*mem, values); break;
                case PixelType::UByte: collect<unsigned char>(*mem, values); break;
                case PixelType::Short: collect<short>(*mem, values); break;
                case PixelType::UShort: collect<unsigned short>(*mem, values); break;
                case PixelType::Int: collect<int>(*mem, values); break;
                case PixelType::UInt: collect<unsigned int>(*mem, values); break;
                case PixelType::Float:
                case PixelType::HalfFloat: collect<float>(*mem, values); break;
                case PixelType::Double: collect<double>(*mem, values); break;
                default: break;
            }
        }
        // Work on a copy, so that setLabels() can still compare with the old list and stay silent
        // when nothing was added.
        std::vector<Label> labels = m_labels;
        for (int v : values)
        {
            if (v == 0)
                continue;
            // Only the value is compared, so an edited name, colour or visibility survives a new
            // detection. With label 2 present and values 0, 2 and 5 found, only "Label 5" is
            // added.
            if (std::any_of(labels.begin(), labels.end(), [v](const Label& l) { return l.value == v; }))
                continue;
            labels.push_back(Label{v, "Label " + std::to_string(v), colorFor(v), true});
        }
        setLabels(std::move(labels));
    }

    void LabelDataComponent::setLabels(std::vector<Label> labels)
    {
        // Sorting comes before the comparison, so the same distinct values given in another order
        // do not count as a change.
        std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.value < b.value; });
        if (labels == m_labels)
            return;
        // The new list is in place before the signal goes out, so a listener that calls labels()
        // sees the new state.
        m_labels = std::move(labels);
        signalChanged.emitSignal();
    }

    bool LabelDataComponent::setLabelName(int value, const std::string& name)
    {
        // Renaming inside m_labels directly would make setLabels() find both lists equal and
        // announce nothing.
        std::vector<Label> labels = m_labels;
        for (Label& l : labels)
            if (l.value == value)
            {
                l.name = name;
                setLabels(std::move(labels));
                // Return at once: the list being iterated has just been moved away. An unchanged
                // name also gives true, but no signal.
                return true;
            }
        return false;
    }
}
