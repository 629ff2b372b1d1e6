// What `vedahost --help` says about the device settings and rule files.
#pragma once

namespace vedahost::device {

// Holds the part of the --help text on device settings and rule files as one raw string literal.
// Quotes inside it need no escaping, while line breaks, indentation and the Chinese names belong
// to the text exactly as typed. It starts right after the opening parenthesis, so there is no
// empty first line, and it ends with its own line end. A closing parenthesis directly followed by
// a double quote inside the text would end the literal early.
inline constexpr char kSettingsHelp[] = R"(Device settings (--settings FILE, a JSON object):
  "appSetting": {"b_mode": 1}   operating mode: 1 rule file (the default),
                                3 network-management alarm ids, 5 threshold rules
  "thresholdSetting": {...}     modes 3 and 5: one object per signal, e.g.
      "t1": {"SignalName": "回风平均温度", "ID": "0150", "UpValue": 30,
             "UpReconverValue": 28, "UpAlarmLevel": 2}
  "reportSetting": {...}        mode 1: report settings by signal id, e.g.
      "150600311010": {"absEnabled": true, "absDelta": 0.5,
                       "periodEnabled": true, "periodMinutes": 5}
      (fields: absEnabled absDelta pctEnabled pctDelta periodEnabled
       periodMinutes lastReportTime lastReportValue)
  "baudRate": 9600              the serial line's default baud rate
  Other keys are ignored by the device; vedahost warns once about each.
  At start vedahost says which mode each unit runs in and what it reports.

Rule file (mode 1): the first of these that exists, relative to the directory
vedahost runs in (ID is --data-id):
  ./ini/ID.yaml  ./ini/ID.ini  ./ini/vedadud.yaml  ./ini/vedadud.ini
  and the same four under ./ini/vedara/
  yaml form:
    AI:
      回风平均温度: 150800310010,回风平均温度
    ALARM:
      电源缺相告警: 150800300010
  ini form:
    [AI]
    回风平均温度=150800310010,回风平均温度
    [ALARM]
    电源缺相告警=150800300010
  Settings, site and rule files must be regular files of at most 16 MiB.
)";

}  // namespace vedahost::device
