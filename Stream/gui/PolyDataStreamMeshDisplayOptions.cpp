// PolyDataStreamMeshDisplayOptions: the parameters' metadata, copies and comparison.
#include "Stream/gui/PolyDataStreamMeshDisplayOptions.h"

namespace Veltrano
{
    PolyDataStreamMeshDisplayOptions::PolyDataStreamMeshDisplayOptions()
    {
        describeParameters();
    }

    // The parameters are not in the initialiser list, so they start with their declared defaults
    // and are bound to this object. The body then adds the metadata and takes over the other's
    // values: copying a wireframe entry gives SURFACE first and WIREFRAME after the last line.
    PolyDataStreamMeshDisplayOptions::PolyDataStreamMeshDisplayOptions(const PolyDataStreamMeshDisplayOptions& other)
        : DataComponent<PolyDataStreamMeshDisplayOptions>(other)
    {
        describeParameters();
        Configurable::operator=(other);
    }

    PolyDataStreamMeshDisplayOptions& PolyDataStreamMeshDisplayOptions::operator=(
        const PolyDataStreamMeshDisplayOptions& other)
    {
        // Only the base's assignment is needed, as this object's own constructor has already
        // described its parameters.
        Configurable::operator=(other);
        return *this;
    }

    PolyDataStreamMeshDisplayOptions::~PolyDataStreamMeshDisplayOptions() = default;

    void PolyDataStreamMeshDisplayOptions::describeParameters()
    {
        // Records written before the key was renamed.
        renderMode.addAlternativeName("meshRenderMode");
        // Pairs each mode with the label a user sees. The options panel binds its render mode box
        // to this declaration, so a mode missing here could not be selected there.
        renderMode.setChoices({{GlMesh::SURFACE, "Surface"},
                               {GlMesh::SURFACE_AND_WIREFRAME, "Surface and Wireframe"},
                               {GlMesh::WIREFRAME, "Wireframe"},
                               {GlMesh::INTERSECTION, "Intersection"}});
    }

    bool PolyDataStreamMeshDisplayOptions::equals(const DataComponentBase& other) const
    {
        auto* o = dynamic_cast<const PolyDataStreamMeshDisplayOptions*>(&other);
        // A component of another type gives a null cast and compares unequal. The colour is
        // compared without tolerance, so 255 and 254.999 differ.
        return o && color.value() == o->color.value() && applyLighting.value() == o->applyLighting.value() &&
               renderMode.value() == o->renderMode.value() && visible.value() == o->visible.value();
    }
}
