// Owning holder of one value of an open62541 generated type (node ids, variants, strings,
// node attributes, ...): whatever the value points to is freed with UA_clear when the
// holder is destroyed or reset, so no return path has to clear it by hand. Move-only.
// Thread: a plain value, used by one thread at a time.
#pragma once

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include <cstddef>

template <typename T, std::size_t TypeIndex>
class OpcUaOwned
{
public:
    OpcUaOwned() { UA_init(&value_, type()); }
    // Takes over what value points to; the caller must not clear it any more.
    static OpcUaOwned adopt(const T &value)
    {
        OpcUaOwned owned;
        owned.value_ = value;
        return owned;
    }
    ~OpcUaOwned() { UA_clear(&value_, type()); }

    OpcUaOwned(const OpcUaOwned &) = delete;
    OpcUaOwned &operator=(const OpcUaOwned &) = delete;
    OpcUaOwned(OpcUaOwned &&other) noexcept : value_(other.value_) { UA_init(&other.value_, type()); }
    OpcUaOwned &operator=(OpcUaOwned &&other) noexcept
    {
        if (this != &other) {
            UA_clear(&value_, type());
            value_ = other.value_;
            UA_init(&other.value_, type());
        }
        return *this;
    }

    T *get() { return &value_; }
    const T *get() const { return &value_; }
    T &operator*() { return value_; }
    const T &operator*() const { return value_; }
    T *operator->() { return &value_; }
    const T *operator->() const { return &value_; }

    // Frees the content and leaves the initial (null) value.
    void reset() { UA_clear(&value_, type()); }

    static const UA_DataType *type() { return &UA_TYPES[TypeIndex]; }

private:
    T value_;
};

using OpcUaNodeId = OpcUaOwned<UA_NodeId, UA_TYPES_NODEID>;
using OpcUaVariant = OpcUaOwned<UA_Variant, UA_TYPES_VARIANT>;
using OpcUaString = OpcUaOwned<UA_String, UA_TYPES_STRING>;
using OpcUaDataValue = OpcUaOwned<UA_DataValue, UA_TYPES_DATAVALUE>;
using OpcUaObjectAttributes = OpcUaOwned<UA_ObjectAttributes, UA_TYPES_OBJECTATTRIBUTES>;
using OpcUaVariableAttributes = OpcUaOwned<UA_VariableAttributes, UA_TYPES_VARIABLEATTRIBUTES>;
using OpcUaQualifiedName = OpcUaOwned<UA_QualifiedName, UA_TYPES_QUALIFIEDNAME>;
