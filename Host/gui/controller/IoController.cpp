/*
 * Passes the algorithm to the base and also keeps it under its IO type, so subclasses reach that
 * interface without a cast.
 */
#include "Host/gui/controller/IoController.h"

#include "Host/algorithm/IoAlgorithm.h"

namespace Veltrano
{
    IoController::IoController(IoAlgorithm* algorithm, bool firstFlag, bool secondFlag, QObject* parent)
        : QObject(parent)
        , AlgorithmController(algorithm)
        , m_ioAlgorithm(algorithm)
        , m_firstFlag(firstFlag)
        , m_secondFlag(secondFlag)
    {
    }

    IoController::~IoController() = default;

    void IoController::init() {}
} // namespace Veltrano
