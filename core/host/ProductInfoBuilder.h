#pragma once

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// Builds the analytics product facet from a request's product fields.
// Any thread.
class IProductInfoBuilder {
 public:
  virtual ~IProductInfoBuilder() = default;
  // True with the facet's JSON when the params make a valid one.
  virtual bool BuildProductInfo(const JsonValue& params, JsonValue& product) = 0;
};

IProductInfoBuilder& GetProductInfoBuilder();
// Not owned; null puts the library's own back. Returns the one installed before.
IProductInfoBuilder* InstallProductInfoBuilder(IProductInfoBuilder* builder);

}  // namespace Tessaron::QELDesktopSDK
