// How the simulated unit's registers and bits behave: which measurements wander
// and where, which counters grow, what follows the unit's on/off state.
#pragma once

#include <array>
#include <cstdint>

namespace vedasim {

// What a wandering measurement centres on.
enum class Centre : std::uint8_t {
  kFixed,              // the row's own nominal value
  kReturnAirSetPoint,  // holding register 3501: the unit holds the return air near it
  kSupplyAirSetPoint,  // holding register 3502
  kHumiditySetPoint,   // holding register 3505
};

// A measurement that takes a bounded random walk, one step per unit minute.
struct Drift {
  std::uint16_t address;
  std::uint16_t nominal;  // the centre when `centre` is kFixed
  std::uint16_t band;     // the walk stays within centre ± band
  std::uint16_t step;     // largest move in one unit minute
  Centre centre;
  bool stops_with_unit;  // reads 0 while the unit is off (speeds, frequency, current)
};

// Indoor unit, holding registers 8001–8087. Temperatures and humidities in tenths.
inline constexpr std::array<Drift, 26> kIndoorDrifts{{
    {8003, 0, 10, 1, Centre::kSupplyAirSetPoint, false},  // average supply air
    {8005, 0, 15, 1, Centre::kReturnAirSetPoint, false},  // average return air
    {8006, 0, 50, 3, Centre::kHumiditySetPoint, false},   // return-air humidity
    {8008, 0, 12, 1, Centre::kSupplyAirSetPoint, false},  // supply air 1
    {8011, 0, 15, 1, Centre::kReturnAirSetPoint, false},  // return air 1
    {8014, 220, 8, 1, Centre::kFixed, false},             // supply voltage, whole volts
    {8015, 700, 60, 4, Centre::kFixed, false},            // supply-air humidity
    {8016, 60, 25, 3, Centre::kFixed, true},              // cooling demand, %
    {8024, 1450, 100, 10, Centre::kFixed, true},          // supply fan 1 target speed, rpm
    {8028, 80, 20, 2, Centre::kFixed, true},              // filter differential pressure, Pa
    {8048, 0, 20, 1, Centre::kReturnAirSetPoint, false},  // remote air temperatures 1–6
    {8049, 0, 20, 1, Centre::kReturnAirSetPoint, false},
    {8050, 0, 20, 1, Centre::kReturnAirSetPoint, false},
    {8051, 0, 20, 1, Centre::kReturnAirSetPoint, false},
    {8052, 0, 20, 1, Centre::kReturnAirSetPoint, false},
    {8053, 0, 20, 1, Centre::kReturnAirSetPoint, false},
    {8072, 0, 60, 3, Centre::kHumiditySetPoint, false},  // remote air humidities 1–6
    {8073, 0, 60, 3, Centre::kHumiditySetPoint, false},
    {8074, 0, 60, 3, Centre::kHumiditySetPoint, false},
    {8075, 0, 60, 3, Centre::kHumiditySetPoint, false},
    {8076, 0, 60, 3, Centre::kHumiditySetPoint, false},
    {8077, 0, 60, 3, Centre::kHumiditySetPoint, false},
    {8080, 128, 12, 1, Centre::kFixed, false},   // return-air dew point
    {8081, 2200, 60, 5, Centre::kFixed, false},  // phase voltages A–C, tenths of V
    {8082, 2200, 60, 5, Centre::kFixed, false},
    {8083, 2200, 60, 5, Centre::kFixed, false},
}};

// Phase currents and power draw: only while the unit runs.
inline constexpr std::array<Drift, 4> kIndoorLoadDrifts{{
    {8084, 85, 15, 1, Centre::kFixed, true},  // phase currents A–C, tenths of A
    {8085, 85, 15, 1, Centre::kFixed, true},
    {8086, 85, 15, 1, Centre::kFixed, true},
    {8087, 55, 10, 1, Centre::kFixed, true},  // power, tenths of kW
}};

// Compressor system 1; system 2 is the same at +40.
inline constexpr std::array<Drift, 6> kSystemDrifts{{
    {8101, 100, 30, 2, Centre::kFixed, false},  // suction temperature 1, tenths of °C
    {8102, 700, 80, 5, Centre::kFixed, false},  // discharge temperature
    {8103, 250, 80, 5, Centre::kFixed, true},   // expansion valve opening, steps
    {8104, 60, 25, 2, Centre::kFixed, false},   // suction superheat
    {8105, 55, 20, 2, Centre::kFixed, true},    // compressor frequency, Hz
    {8107, 85, 12, 1, Centre::kFixed, false},   // suction pressure, tenths of bar
}};

// Pump cabinet 1; cabinet 2 is the same at +32.
inline constexpr std::array<Drift, 8> kCabinetDrifts{{
    {8603, 150, 20, 2, Centre::kFixed, false},    // pump inlet pressure, tenths of bar
    {8604, 180, 20, 2, Centre::kFixed, false},    // pump outlet pressure
    {8605, 2800, 300, 20, Centre::kFixed, true},  // pump target speed, rpm
    {8606, 600, 150, 10, Centre::kFixed, true},   // outdoor fan control speed, rpm
    {8608, 150, 60, 1, Centre::kFixed, false},    // outdoor ambient temperature, tenths of °C
    {8609, 160, 25, 2, Centre::kFixed, false},    // condensing pressure, tenths of bar
    {8610, 35, 8, 1, Centre::kFixed, true},       // pump running current
    {8620, 2750, 300, 20, Centre::kFixed, true},  // pump running speed, rpm
}};

// A running-time counter in hours: grows by one each unit hour the unit runs.
struct Counter {
  std::uint16_t address;
  std::uint16_t initial;
};

inline constexpr std::array<Counter, 14> kCounters{{
    {8007, 21840},  // unit
    {8020, 3120},   // humidifier
    {8021, 1210},   // filter
    {8029, 21500},  // supply fan
    {8030, 410},    // electric heater 1
    {8067, 15220},  // compressor sub-mode
    {8068, 2210},   // mixed sub-mode
    {8069, 4310},   // pump sub-mode
    {8108, 4300},   // system 1 pump
    {8110, 15200},  // system 1 compressor
    {8140, 19800},  // system 1 outdoor fan
    {8148, 4280},   // system 2 pump
    {8150, 15010},  // system 2 compressor
    {8180, 19650},  // system 2 outdoor fan
}};

// A register or bit that holds `running` while the unit runs and 0 while it is off.
struct RunState {
  std::uint16_t address;
  std::uint16_t running;
};

inline constexpr std::array<RunState, 4> kRunRegisters{{
    {8001, 0x0001},  // run-mode word: cooling
    {8047, 1},       // run sub-mode: compressor
    {8123, 1},       // system 1 run sub-mode
    {8163, 1},       // system 2 run sub-mode
}};

inline constexpr std::array<RunState, 6> kRunBits{{
    {8001, 1},  // unit running
    {8007, 1},  // supply fan
    {8131, 1},  // system 1 compressor
    {8132, 1},  // system 1 liquid-line valve
    {8171, 1},  // system 2 compressor
    {8172, 1},  // system 2 liquid-line valve
}};

// Registers and bits with a steady value of their own (all others start at 0).
inline constexpr std::array<RunState, 4> kSteadyRegisters{{
    {8070, 1},   // power feed A present
    {8071, 1},   // power feed B present
    {8618, 30},  // cabinet 1 target head, tenths of bar
    {8650, 30},  // cabinet 2 target head
}};

inline constexpr std::array<RunState, 1> kSteadyBits{{
    {8010, 1},  // remote on/off input closed
}};

}  // namespace vedasim
