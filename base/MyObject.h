// Root of the class library: no data, a virtual destructor, so containers that
// own their items can delete them through a CMyObject pointer.
#pragma once

class CMyObject {
public:
    CMyObject() {}
    CMyObject(const CMyObject&) {}
    CMyObject& operator=(const CMyObject&) { return *this; }
    virtual ~CMyObject() {}
};
