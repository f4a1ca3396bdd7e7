#pragma once

#include "core/analytics/Facet.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"

namespace Tessaron::QELDesktopSDK {

// The product record, read from product data (the core library's
// "GetProductInfo" reply or a host message's parameters). It reads the
// value in place: the value must outlive the record.
class Product : public Facet::Product {
 public:
  static const char* const kProductKeys[14];

  explicit Product(JsonValue& info);
  Product(const Product& other) = delete;
  ~Product() override = default;

  bool IsValid() const;
  QELString GetComposedProductId() const;
  // Writes the product keys into out and lists "product" in its "facets".
  using Facet::Base::ToJson;
  void ToJson(JsonValue& out) const;

 private:
  std::string Text(const char* key) const;
  std::string Name() const;
};

}  // namespace Tessaron::QELDesktopSDK
