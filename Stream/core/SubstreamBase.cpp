// SubstreamBase: the parent link and the adoption hook.
#include "Stream/core/SubstreamBase.h"

namespace Veltrano
{
    SubstreamBase::SubstreamBase(StreamGroupBase* parent) : m_parent(parent)
    {
    }

    SubstreamBase::~SubstreamBase() = default;

    void SubstreamBase::onAdopted()
    {
    }
}
