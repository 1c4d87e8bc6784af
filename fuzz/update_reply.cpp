// Fuzzes the update-check reply over a manifest body answered with status 200: the reply is
// always one JSON object that the strict reader takes, and says the manifest was obtained.
#include "Data/Serialize/VJson.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    const VString body(reinterpret_cast<const char*>(data), int32_t(size));
    const VString site("https://ovpdf.orvane.invalid");
    const VString reply = VWebShellWin::BuildUpdateReply(VString("ovpdf"), VString("1.1.0"), 10100,
                                                         VString("https://orvane.invalid/ovpdf"), site, site,
                                                         VString("https://orvane.invalid/api"), 200, body);
    VJsonDocument parsed;
    if (parsed.Parse(reply.Data()) != 0 || VJsonValue::Type(parsed.Root()) != VJsonValue::kObject)
        std::abort();
    if (VJsonValue::MemberCount(parsed.Root()) != 19) std::abort();
    const bool obtained = size > 0;
    if (VJsonValue::GetBool(parsed.Root(), "checkedOk", !obtained) != obtained) std::abort();
    // The download address is the site or a safe https address.
    const VString download = VJsonValue::GetString(parsed.Root(), "downloadUrl", "");
    if (!VWebShellWin::IsSafeHttpsUrl(download.Data())) std::abort();
    return 0;
}
