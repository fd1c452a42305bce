// Resource and control numbers of the dialog program. Shared by the resource script and the C++ sources.
#pragma once

// Dialog templates
#define IDD_MAIN            101

// Icon groups
#define IDI_APP             107

// Controls of IDD_MAIN
#define IDC_PROGRESS        1000
#define IDC_VIDEO1          1002
#define IDC_VIDEO2          1003
#define IDC_BROWSE1         1004
#define IDC_BROWSE2         1005
#define IDC_CANCEL_BUTTON   1006
#define IDC_OK_BUTTON       1007
#define IDC_TOLERANCE       1008
#define IDC_CHOOSE_COLOR    1009
