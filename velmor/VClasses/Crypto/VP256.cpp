/*
 * Instantiates the shared curve template for P-256, emitting its members here.
 */
#include "Crypto/VP256.h"

#include "Crypto/VNistCurveImpl.h"
#include "Crypto/VP256BaseTables.h"

template class VNistCurve<VP256Params>;
