// An HTTP response header as a server sends it: parsed, then judged as a download would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string header(reinterpret_cast<const char*>(data), size);
    CHttpResponse response;
    std::string error;
    if (!ParseResponseHeader(header, response, error))
        return 0;
    response.Validator();
    response.BodyKind();
    if (response.qwRangeFirst && response.qwRangeLast && *response.qwRangeLast < *response.qwRangeFirst)
        __builtin_trap();   // a range that ends before it starts is never accepted
    if (response.qwRangeTotal && response.qwRangeLast && *response.qwRangeLast >= *response.qwRangeTotal)
        __builtin_trap();
    return 0;
}
