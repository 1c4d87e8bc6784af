#include "Crypto/VP256.h"

#include "Crypto/VNistCurveImpl.h"

template class VNistCurve<VP256Params>;
