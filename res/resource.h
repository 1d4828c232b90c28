// Resource and control identifiers shared by the resource script, the dialog and the export.
#pragma once

#define IDD_EXPORT 1
#define IDI_APP 1

#define IDC_PATH 10
#define IDC_BROWSE 11
#define IDC_FROM_END 12
#define IDC_EXPORT 13
