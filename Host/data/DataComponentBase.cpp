// DataComponentBase: the defaults of assign and equals go through the configuration.
#include "Host/data/DataComponentBase.h"

#include "Host/config/Properties.h"

#include <typeinfo>

namespace Veltrano
{
    DataComponentBase::~DataComponentBase() = default;

    bool DataComponentBase::assign(const DataComponentBase& other)
    {
        // typeid of a reference gives the dynamic type, so a component of a derived class does not
        // match one of its base.
        if (typeid(*this) != typeid(other))
            return false;
        Configurable::operator=(other);
        return true;
    }

    bool DataComponentBase::equals(const DataComponentBase& other) const
    {
        if (typeid(*this) != typeid(other))
            return false;
        // Both sides are written to fresh records, so a value that configuration() leaves out has
        // no influence on the result.
        Properties a, b;
        configuration(&a);
        other.configuration(&b);
        return a == b;
    }
}
