#include "lv2/parameter_ports.h"

namespace ml::lv2 {

const std::vector<ParameterPort>& parameterPorts() {
    static const std::vector<ParameterPort> ports;
    return ports;
}

}  // namespace ml::lv2
