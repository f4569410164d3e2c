// The writer's channel description: an XML text whose root element carries
// the channel's attributes ("PhysicalName", "Name", "DataType",
// "ChannelType" ...) and whose child elements carry properties,
// calculations, event bits and logical channels. The live channels apply it;
// the recorder probes its channel type first to pick the channel class.
#pragma once

#include "RecordingWriter.h"
#include "platform/atl.h"
#include "platform/msxml.h"

namespace sorv::szrf {

// The root element of the writer channel's current description; null when
// the channel is null or the text is empty or does not parse. Returns the
// parse's HRESULT (S_OK for an empty text; E_POINTER for a null channel).
HRESULT LoadChannelDescription(IRWChannelBase* channel, ATL::ComPtr<IXMLDOMElement>& root);

// An attribute of element converted to the type: true and *value when it is
// present and converts (integers in 32 bits, doubles in the invariant
// locale); false with *value unchanged otherwise.
bool AttributeInt(IXMLDOMElement* element, const OLECHAR* name, int* value);
bool AttributeDouble(IXMLDOMElement* element, const OLECHAR* name, double* value);
// The attribute's text; null when absent.
ATL::Bstr AttributeText(IXMLDOMElement* element, const OLECHAR* name);

// The recorder's class choice for a writer channel: the root's
// "ChannelType", 0 when the attribute is absent or not a number, 1 when the
// description cannot be read (no channel, empty text, a text that does not
// parse).
int ReadWriterChannelType(IRWChannelBase* channel);

}  // namespace sorv::szrf
