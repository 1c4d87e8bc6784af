#include "Crypto/VP384.h"

#include "Crypto/VNistCurveImpl.h"

template class VNistCurve<VP384Params>;
