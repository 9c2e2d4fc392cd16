// DataAnnotationFactory: what a plug-in tells the host's data model about data items: a description, an icon
// and attribute badges for an item, and the annotations it can create on one. A plug-in hands its factory to
// the host (FactoryRegistry), which owns it and asks every registered factory. Called on the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;

    class DataAnnotationFactory
    {
    public:
        // One badge shown next to a data item: an icon (a Qt resource path or an icon name) and a text.
        struct DataAttribute
        {
            std::string iconPath;
            std::string text;

            bool operator==(const DataAttribute& other) const
            {
                return iconPath == other.iconPath && text == other.text;
            }
        };

        DataAnnotationFactory() = default;
        DataAnnotationFactory(const DataAnnotationFactory&) = delete;
        DataAnnotationFactory& operator=(const DataAnnotationFactory&) = delete;
        virtual ~DataAnnotationFactory();

        // A new annotation of that name on the item, owned by the caller; null when this factory has none.
        virtual std::unique_ptr<Data> createDataAnnotation(const std::string& name, Data& data) const = 0;
        // The names of the annotations this factory can create on the item.
        virtual std::vector<std::string> compatibleDataAnnotations(Data& data) const = 0;
        // Empty when this factory has nothing to say about the item.
        virtual std::string dataDescription(const Data& data) const = 0;
        virtual std::string dataIconPath(const Data& data) const = 0;
        virtual std::vector<DataAttribute> dataAttributes(const Data& data) const = 0;
        // A copy of an item this factory knows how to copy; null by default.
        virtual std::unique_ptr<Data> cloneData(const Data* data) const;
    };
} // namespace Veltrano
