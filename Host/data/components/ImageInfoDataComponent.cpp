/*
 * Copies an image set's acquisition parameters: the copy constructor first builds each parameter
 * with this object's own pointer, then leaves it to the assignment to transfer them one by one
 * from the other component.
 */
#include "Host/data/components/ImageInfoDataComponent.h"

namespace Veltrano
{
    ImageInfoDataComponent::ImageInfoDataComponent(const ImageInfoDataComponent& other)
        : DataComponent<ImageInfoDataComponent>(other)
    {
        *this = other;
    }

    ImageInfoDataComponent& ImageInfoDataComponent::operator=(const ImageInfoDataComponent& other)
    {
        if (&other == this)
            return *this;
        m_modality.assignFrom(other.m_modality);
        m_date.assignFrom(other.m_date);
        m_time.assignFrom(other.m_time);
        m_timezone.assignFrom(other.m_timezone);
        return *this;
    }

    ImageInfoDataComponent::~ImageInfoDataComponent() = default;
}
