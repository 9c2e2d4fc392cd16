// Output parameters through which the host's data classes hand out lists of small Eigen vectors in the caller's
// element type: the callee stages its own values (of any scalar type of the same size), and the caller's list
// receives them converted when the wrapper is released (by release() or its destructor). The optional variant
// may be bound to no list, meaning the output is not requested.
#pragma once

#include <utility>
#include <vector>

namespace Veltrano::Utils
{
    template <typename Target>
    class OutputEigenVectorWrapper
    {
    public:
        explicit OutputEigenVectorWrapper(std::vector<Target>& target) : m_target(&target) {}
        ~OutputEigenVectorWrapper() { release(); }
        OutputEigenVectorWrapper(const OutputEigenVectorWrapper&) = delete;
        OutputEigenVectorWrapper& operator=(const OutputEigenVectorWrapper&) = delete;

        template <typename Source>
        void set(const std::vector<Source>& values)
        {
            m_staged.clear();
            m_staged.reserve(values.size());
            for (const Source& value : values)
                m_staged.push_back(value.template cast<typename Target::Scalar>());
            m_pending = true;
        }

        // Hands the staged values to the caller's list, replacing its content; nothing when none were staged.
        void release()
        {
            if (m_pending && m_target)
                *m_target = std::move(m_staged);
            m_pending = false;
            m_staged.clear();
        }

    protected:
        explicit OutputEigenVectorWrapper(std::vector<Target>* target) : m_target(target) {}

    private:
        std::vector<Target>* m_target;
        std::vector<Target> m_staged;
        bool m_pending = false;
    };

    template <typename Target>
    class OptionalOutputEigenVectorWrapper : public OutputEigenVectorWrapper<Target>
    {
    public:
        // Not requested.
        OptionalOutputEigenVectorWrapper() : OutputEigenVectorWrapper<Target>(nullptr) {}
        explicit OptionalOutputEigenVectorWrapper(std::vector<Target>& target)
            : OutputEigenVectorWrapper<Target>(&target), m_requested(true)
        {
        }

        bool requested() const { return m_requested; }

    private:
        bool m_requested = false;
    };
}
