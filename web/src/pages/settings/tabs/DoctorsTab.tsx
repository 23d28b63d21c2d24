/** The settings tab "doctors": the doctor list with its add button and dialogs. */

export { DoctorList as DoctorsTab } from '../../../components/doctors/DoctorList';
