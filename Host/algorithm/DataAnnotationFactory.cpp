/*
 * Gives annotation factories their inherited defaults: a destructor and a cloneData that copies
 * nothing.
 */
#include "Host/algorithm/DataAnnotationFactory.h"

#include "Host/data/Data.h"

namespace Veltrano
{
    DataAnnotationFactory::~DataAnnotationFactory() = default;

    std::unique_ptr<Data> DataAnnotationFactory::cloneData(const Data*) const
    {
        return nullptr;
    }
} // namespace Veltrano
