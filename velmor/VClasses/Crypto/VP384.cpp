/*
 * Instantiates the shared curve template for P-384, emitting its members here.
 */
#include "Crypto/VP384.h"

#include "Crypto/VNistCurveImpl.h"
#include "Crypto/VP384BaseTables.h"

template class VNistCurve<VP384Params>;
