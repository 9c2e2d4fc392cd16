// PropertiesInspector: the host's algorithm that stands for an editor of one data object's settings. It
// computes nothing; its controller does the work on the object it answers through data(). The object is not
// owned and must outlive the inspector.
#pragma once

#include "Host/algorithm/Algorithm.h"

namespace Veltrano
{
    class Data;

    class PropertiesInspector : public Algorithm
    {
    public:
        explicit PropertiesInspector(Data* data);
        ~PropertiesInspector() override;

        // Sets the status to Success and does nothing else.
        void compute() override;

        Data* data() const { return m_data; }

    private:
        Data* m_data;
    };
} // namespace Veltrano
