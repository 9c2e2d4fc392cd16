// What a saved image set says about its acquisition: the modality and the study date, time and time zone as
// DICOM texts ("YYYYMMDD", "HHMMSS.FFFFFF", "+HHMM"). Writers of DICOM files read it.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"

#include <string>

namespace Veltrano
{
    class ImageInfoDataComponent : public DataComponent<ImageInfoDataComponent>
    {
    public:
        ImageInfoDataComponent() = default;
        ImageInfoDataComponent(const ImageInfoDataComponent& other);
        ImageInfoDataComponent& operator=(const ImageInfoDataComponent& other);
        ~ImageInfoDataComponent() override;

        std::string id() const override { return "ImageInfoDataComponent"; }

        int modality() const { return m_modality.value(); }
        void setModality(int modality) { m_modality.setValue(modality); }
        std::string date() const { return m_date.value(); }
        void setDate(const std::string& date) { m_date.setValue(date); }
        std::string time() const { return m_time.value(); }
        void setTime(const std::string& time) { m_time.setValue(time); }
        std::string timezone() const { return m_timezone.value(); }
        void setTimezone(const std::string& zone) { m_timezone.setValue(zone); }

    private:
        Parameter<int> m_modality{"modality", 0, this};
        Parameter<std::string> m_date{"date", "", this};
        Parameter<std::string> m_time{"time", "", this};
        Parameter<std::string> m_timezone{"timezone", "", this};
    };
}
