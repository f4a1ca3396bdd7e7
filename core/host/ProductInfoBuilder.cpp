#include "core/host/ProductInfoBuilder.h"

#include "core/analytics/Product.h"
#include "core/host/ServiceSlot.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class ProductFacet : public IProductInfoBuilder {
 public:
  bool BuildProductInfo(const JsonValue& params, JsonValue& product) override {
    JsonValue info(params);  // the record reads its value in place
    Product record(info);
    if (!record.IsValid()) return false;
    product = JsonValue();
    record.ToJson(product);
    return true;
  }
};

constinit ServiceSlot<IProductInfoBuilder, ProductFacet> g_slot;  // its own made on first use

}  // namespace

IProductInfoBuilder& GetProductInfoBuilder() { return g_slot.Get(); }
IProductInfoBuilder* InstallProductInfoBuilder(IProductInfoBuilder* builder) { return g_slot.Install(builder); }

}  // namespace Tessaron::QELDesktopSDK
