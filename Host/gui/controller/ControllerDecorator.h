// ControllerDecorator: the frame the main window draws around a placed controller panel (title bar, buttons).
// Concrete frames derive from it; a controller has at most one, owned by the controller. GUI thread.
#pragma once

namespace Veltrano
{
    class ControllerDecorator
    {
    public:
        ControllerDecorator() = default;
        ControllerDecorator(const ControllerDecorator&) = delete;
        ControllerDecorator& operator=(const ControllerDecorator&) = delete;
        virtual ~ControllerDecorator();
    };
} // namespace Veltrano
