// The application object: one CProject, created by main and reached from
// every thread through g_pProject. It owns the serial port to the display,
// the network sessions, the bridge to the link SDK and every setting.
//
// The full class follows as soon as the class library (CMyString, CMyTime)
// and the serial port (CCommT418) are in place. Members, in declared order:
//   int m_bNeedCheckAuthorIn; CMyString m_strUserIn, m_strPwdIn; int m_nMyIP_ID;
//   CMyString m_strMyHostName, m_strMyFirmwareName, m_strDispVersion,
//             m_strSignalSource, m_strDispSerialNo, m_strDispModel;
//   CCommT418 m_comm; CIncomeClient m_aIncomeClient[24]; COutLintClient m_aOutClient[3];
//   int m_nTcpServerPort, m_nPjlinkPort, m_nServerPort; CMyString m_strServerIp;
//   int m_nControlPort; CMyString m_strControlAddress; int m_nServiceMask, m_nBaud;
//   CMyTime m_tmCarrier; CMyString m_strDns1, m_strDns2, m_strMac, m_strMacHex,
//             m_strModelName, m_strAmxBeacon;
//   int m_bAmxBeacon, m_bDisplayStandby, m_bNetControl; CDllLnp m_dllLnp;
// The texts that change after start-up are read and replaced under one lock
// (GetText / SetText).
#pragma once

class CProject;

// The one application object; set by main before any service thread starts.
extern CProject* g_pProject;
