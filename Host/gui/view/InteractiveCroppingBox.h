// InteractiveCroppingBox: a rectangle over an image in a 2D view that the user drags to choose a part of the
// image. It speaks in crop offsets, whole pixels from the image's borders: lower (x, y, z) from the left, top
// and front, upper from the right, bottom and back; all zero is the whole image. The box keeps the shape
// (size and spacing) of the image it was last given and never reads the image again, so the image may go
// before the box. It draws its outline in world coordinates (millimetres), where the 2D view puts the image at
// [0, width x spacing] x [0, height x spacing]. GUI thread only.
#pragma once

#include "Host/gui/view/InteractiveObject.h"
#include "Host/image/ImageDescriptor.h"
#include "Stream/core/Signal.h"

#include <Eigen/Core>

#include <utility>

namespace Veltrano
{
    class SharedImage;

    class InteractiveCroppingBox : public InteractiveObject
    {
    public:
        // A null image gives a box of no size until update() brings one.
        InteractiveCroppingBox(SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
        ~InteractiveCroppingBox() override;

        // Takes the image's shape and the offsets; does not emit.
        void update(SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
        // The current lower and upper offsets. The image names what they are measured on, which is always the
        // one last given to the box; the stand-in keeps them as they were set.
        std::pair<Eigen::Vector3i, Eigen::Vector3i> cropOffsets(SharedImage* image) const;
        // The shape of the image last given.
        const ImageDescriptor& imageDescriptor() const { return m_descriptor; }

        // Stands in for a drag by the user: stores the offsets and emits signalChanged.
        void moveAsUser(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);

        // The user moved the box; on the GUI thread.
        SignalImpl<false> signalChanged;

    private:
        class Outline;
        ImageDescriptor m_descriptor;
        Eigen::Vector3i m_lower;
        Eigen::Vector3i m_upper;
    };
}
