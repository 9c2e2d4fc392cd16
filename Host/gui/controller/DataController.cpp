#include "Host/gui/controller/DataController.h"

#include <utility>

namespace Veltrano
{
    DataController::DataController(DataList data, QWidget* parent) : QWidget(parent), m_data(std::move(data))
    {
    }

    DataController::~DataController() = default;

    void DataController::init()
    {
    }

    std::string DataController::title() const
    {
        return std::string();
    }
} // namespace Veltrano
