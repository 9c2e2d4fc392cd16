// The CPU bases of the expression nodes are header-only; this file keeps the module's one-source rule.
#include "Host/imagemath/ExprBases.h"
