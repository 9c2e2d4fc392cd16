/*
 * Answers queries by scanning the descriptor list in registration order, and makes short-lived
 * instances on scratch data. Listing runs a descriptor's test and copies the matches out, while
 * instantiation goes through its creator. The registration template binds withScratchOf into each
 * descriptor with copies of the creator, the test and the scratch source, which is why it is
 * static and takes them as arguments.
 */
#include "Host/algorithm/AlgorithmFactory.h"

#include "Host/image/SharedImageSet.h"

namespace Veltrano
{
    namespace
    {
        // Must pick the same segment as create() does for factoryInfo().name, so that a name read
        // there can be looked up here. "Stream;Recorder" gives "Recorder".
        std::string displayNameOf(const std::string& menuName)
        {
            const std::vector<std::string> segments = String::split(menuName, ";");
            return segments.empty() ? menuName : segments.back();
        }
    } // namespace

    AlgorithmFactory::AlgorithmFactory(std::string name) : m_name(std::move(name))
    {
    }

    AlgorithmFactory::~AlgorithmFactory() = default;

    // Stops at the first list that yields an instance. The instance is destroyed when visit
    // returns, so `use` must not keep a reference to it.
    bool AlgorithmFactory::withScratchOf(const std::function<void(Algorithm&)>& use,
                                         const Descriptor::Creator& creator,
                                         const Descriptor::CompatibilityTest& test, const ScratchInputs& scratch)
    {
        bool used = false;
        const auto visit = [&](const DataList& data)
        {
            if (!creator || !test || !test(data))
                return false;
            const std::unique_ptr<Algorithm> instance = creator(data);
            // A creator may still give null after the test accepted the list; the next list is
            // then tried.
            if (!instance)
                return false;
            // The scratch source returns nothing, so this flag is the only way to learn that one
            // of its lists worked.
            used = true;
            use(*instance);
            return true;
        };
        if (visit(DataList()))
            return true;
        // The data list points at this local set, so it has to outlive the instance made for it.
        SharedImageSet images;
        images.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 8, 8)));
        if (visit(DataList{&images}))
            return true;
        if (scratch)
            scratch(visit);
        return used;
    }

    std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
    {
        for (const Descriptor& descriptor : m_descriptors)
            if (descriptor.id == id)
                return descriptor.creator ? descriptor.creator(data) : nullptr;
        return nullptr;
    }

    std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id,
                                                                          const DataList& data) const
    {
        for (const Descriptor& descriptor : m_descriptors)
        {
            // The kind is checked before the creator runs, so no instance is made merely to be
            // thrown away.
            if (descriptor.id != id || !descriptor.isIoAlgorithm || !descriptor.creator)
                continue;
            std::unique_ptr<Algorithm> algorithm = descriptor.creator(data);
            if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
            {
                // Ownership moves only after the cast succeeded; otherwise the unique_ptr still
                // deletes the instance.
                algorithm.release();
                return std::unique_ptr<IoAlgorithm>(io);
            }
            return nullptr;
        }
        return nullptr;
    }

    std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
    {
        std::vector<Descriptor> out;
        // A descriptor without a test is left out, since calling an empty std::function would
        // throw.
        for (const Descriptor& descriptor : m_descriptors)
            if (!descriptor.isIoAlgorithm && descriptor.compatibilityTest && descriptor.compatibilityTest(data))
                out.push_back(descriptor);
        return out;
    }

    std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
    {
        std::vector<Descriptor> out;
        for (const Descriptor& descriptor : m_descriptors)
            if (descriptor.isIoAlgorithm && descriptor.compatibilityTest && descriptor.compatibilityTest(data))
                out.push_back(descriptor);
        return out;
    }

    std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleIoDescriptors(const std::string&) const
    {
        // The call is virtual, so a subclass that overrides the data list overload changes this
        // answer too.
        return compatibleIoDescriptors(DataList());
    }

    AlgorithmFactory::Descriptor AlgorithmFactory::algorithmDescriptor(const std::string& idOrName, bool byName) const
    {
        for (const Descriptor& descriptor : m_descriptors)
            if (descriptor.id == idOrName)
                return descriptor;
        // A second pass, so that an id match late in the list beats an earlier display name. Among
        // equal display names the first registered wins.
        if (byName)
            for (const Descriptor& descriptor : m_descriptors)
                if (displayNameOf(descriptor.name) == idOrName)
                    return descriptor;
        return {};
    }

    std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::algorithmDescriptors() const
    {
        return m_descriptors;
    }

    std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::ioAlgorithmDescriptors() const
    {
        std::vector<Descriptor> out;
        for (const Descriptor& descriptor : m_descriptors)
            if (descriptor.isIoAlgorithm)
                out.push_back(descriptor);
        return out;
    }

    bool AlgorithmFactory::addAlgorithmFactoryToFront() const
    {
        return false;
    }
} // namespace Veltrano
