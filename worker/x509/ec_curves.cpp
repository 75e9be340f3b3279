/*
 * Keeps the supported curves in a fixed static table and returns a curve by its address after an
 * exact, case-sensitive name match, so the pointer stays valid for the whole run.
 */
#include "worker/x509/ec_curves.h"

namespace {

constexpr std::uint8_t p256_oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t p384_oid[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

constexpr EcCurve curves[] = {
    {"P-256", "prime256v1", p256_oid, 32},
    {"P-384", "secp384r1", p384_oid, 48},
};

}

const EcCurve* ec_curve_by_name(std::string_view name)
{
    for (const EcCurve& curve : curves) {
        if (curve.name == name)
            return &curve;
    }
    return nullptr;
}
