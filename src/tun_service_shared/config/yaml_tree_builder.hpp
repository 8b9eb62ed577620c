// The loader's value from its events (yaml_events.hpp), by the rules yaml_loader.hpp states:
// mappings become objects, sequences arrays, scalars what yaml_scalar.hpp resolves; anchors
// and aliases are resolved by copying, within the alias budget; merge keys merge; a key that
// repeats, a second document and every other refusal the loader lists make handle() false.
//
// Without a stream the value is built and taken at the end. With one, it is written out as
// compact JSON (json_writer.hpp) while the events come: every collection is then written as
// it goes, in the document's order, except those an anchor or a merge key needs whole (an
// anchored one, a merge value, and all inside them), which are built as without a stream
// and written when they are complete. Nothing is read but the events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tun_service_shared/config/config_value.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/yaml_events.hpp"
#include "tun_service_shared/config/yaml_part_events.hpp"

namespace tun_service_shared {

class YamlTreeBuilder {
public:
    explicit YamlTreeBuilder(JsonPieceWriter* stream = nullptr);
    ~YamlTreeBuilder();
    YamlTreeBuilder(const YamlTreeBuilder&) = delete;
    YamlTreeBuilder& operator=(const YamlTreeBuilder&) = delete;

    // False when the event makes the text unacceptable.
    bool handle(const YamlEvent& event);

    // Set when the text holds characters that only quoted scalars may carry.
    void check_unquoted_scalars();

    // With a stream, before the first event, for one part of a cut text whose events come
    // through PartEvents: the builder then begins inside the collections the whole has open
    // where the part starts, as written by the parts before. Anchors, aliases and merge keys,
    // which may reach from one part into another, are refused.
    void begin_part(const TextPart& part);

    // The keys a part wrote into the collections it shares with other parts: the root
    // mapping, and a mapping at depth 2 open where the part starts or ends. Each is checked
    // within the part; the caller checks them across parts.
    struct SharedKeys {
        std::vector<std::string> root;
        std::vector<std::string> inner;
    };
    // After a part's last event.
    SharedKeys shared_keys() const;

    // Without a stream, after the last event: the document (null when there was none).
    ConfigValue take_root();

    // With a stream, after the last event: writes the document if it was not streamed (a
    // scalar, an anchored collection, or nothing, which is null). False when it cannot be.
    bool finish_stream();

private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace tun_service_shared
