/*
 * Supplies do-nothing defaults, so a handler type must implement only handlesType; until
 * canBeShownInView is overridden too, it admits no item to a view.
 */
#include "Host/gui/controller/DataDisplayHandler.h"

namespace Veltrano
{
    DataDisplayHandler::~DataDisplayHandler() = default;

    bool DataDisplayHandler::canBeShownInView(const Data*, const GUI::View&) const
    {
        return false;
    }

    void DataDisplayHandler::show(Data*, GUI::View&) {}

    void DataDisplayHandler::hide(Data*, GUI::View&) {}

    void DataDisplayHandler::onViewDeleted(GUI::View&) {}

    QWidget* DataDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&)
    {
        return nullptr;
    }
}
